// What a second launch or the desktop hands the station: URLs, command deep
// links and the hand-over message. Selector: which reader.
#include "app/deep_link.hpp"
#include "app/single_instance.hpp"
#include "app/url.hpp"
#include "input.hpp"

using namespace zelmorant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto in = fuzz::split(data, size, 3);
    switch (in.selector) {
        case 0:
            if (auto url = app::parse_url(in.text())) (void)url->path_text();
            break;
        case 1:
            (void)app::deep_link_command(in.text());
            break;
        default:
            (void)app::read_launch_message(in.text());
            break;
    }
    return 0;
}
