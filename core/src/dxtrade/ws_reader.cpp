#include "dxtrade/ws_reader.hpp"

#include <malloc.h>

#include <system_error>
#include <thread>
#include <utility>

#include "dxtrade/events.hpp"
#include "dxtrade/frame.hpp"
#include "halvoran/json_events.hpp"
#include "halvoran/thread_guard.hpp"

namespace halvoran::dxtrade {

namespace {

// A message this large (a whole order list) leaves memory behind worth
// giving back to the system.
constexpr std::size_t kTrimAfterBytes = 1u << 20;

static_assert(kWsReadPadding >= json_events::kJsonTextPadding, "a read message is parsed where it lies");

// False once the receiver is gone. A message's events go in one send: a
// quote list reaches the screen whole.
bool deliver(Sender<BrokerEvent>& events, std::string_view text) {
    WsFrame frame = parse_padded_ws_frame(text);
    for (auto& message : frame.messages) {
        if (events.send_all(message_to_events(std::move(message)))) return false;
    }
    return true;
}

}  // namespace

void ws_reader_thread(std::unique_ptr<WsStream> ws, Sender<BrokerEvent> events) {
    bool running = true;
    bool trim = false;
    while (running) {
        WsRead got = ws->read();
        if (trim) {
            // By the next read the receiver has replaced what a large message
            // replaced; the allocator keeps that memory unless asked.
            malloc_trim(0);
            trim = false;
        }
        switch (got.kind) {
        case WsRead::Kind::Text:
            running = deliver(events, got.data);
            trim = got.data.size() > kTrimAfterBytes;
            break;
        case WsRead::Kind::TimedOut:
            running = !events.send(BrokerEvent::Tick{});
            break;
        case WsRead::Kind::Binary:
        case WsRead::Kind::Ping:
        case WsRead::Kind::Pong:
            break;
        case WsRead::Kind::Close:
        case WsRead::Kind::Failed:
            running = false;
            break;
        }
    }
    ws->close();
    ws.reset();
    events.reset();
}

Result<StreamHandles> dxtrade_start_stream(std::unique_ptr<WsStream> ws, std::chrono::milliseconds tick) {
    if (!ws) return CoreError::websocket("no WebSocket to read");
    set_stream_read_timeout(*ws, tick);
    auto [sender, receiver] = make_channel<BrokerEvent>();
    try {
        std::thread reader([ws = std::move(ws), sender = std::move(sender)]() mutable {
            run_guarded("dxTrade stream reader", [&] { ws_reader_thread(std::move(ws), std::move(sender)); });
        });
        return StreamHandles{std::move(receiver), ThreadHandle(std::move(reader))};
    } catch (const std::system_error& e) {
        return CoreError::websocket(std::string("cannot start the stream reader: ") + e.what());
    }
}

StreamStarter dxtrade_stream_starter(std::unique_ptr<WsStream> ws, std::chrono::milliseconds tick) {
    return StreamStarter([ws = std::move(ws), tick]() mutable { return dxtrade_start_stream(std::move(ws), tick); });
}

}  // namespace halvoran::dxtrade
