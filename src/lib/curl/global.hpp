#pragma once

namespace zelmorant::curl {

// libcurl's process-wide set-up, once, before the first handle.
void global_init();

}  // namespace zelmorant::curl
