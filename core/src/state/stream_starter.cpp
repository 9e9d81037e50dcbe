#include <exception>
#include <system_error>

#include "halvoran/broker.hpp"
#include "halvoran/text.hpp"

namespace halvoran {

Result<StreamHandles> StreamStarter::operator()() && {
    // Taken out first: whatever the operation holds is released when this
    // returns, whether or not it succeeded, and a second call finds nothing.
    const std::unique_ptr<Concept> impl = std::move(impl_);
    if (!impl) return CoreError::from_io_message("stream starter already used");
    try {
        return impl->call();
    } catch (const std::system_error& e) {
        return CoreError::from_io(e.code());
    } catch (const std::exception& e) {
        return CoreError::from_io_message(to_valid_utf8(e.what()));
    } catch (...) {
        return CoreError::from_io_message("stream could not be started");
    }
}

}  // namespace halvoran
