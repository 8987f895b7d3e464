#include "common/allocator.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zelmorant {

void configure_allocator() {
    // Short blocking jobs on ever new pool threads would otherwise each leave
    // a malloc arena of their own behind; see kArenas for why only one.
    mallopt(M_ARENA_MAX, kArenas);  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));  // NOLINT(concurrency-mt-unsafe): as above
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));  // NOLINT(concurrency-mt-unsafe): as above
}

void release_free_memory() {
    malloc_trim(0);
}

namespace {

// The value of `name="..."` in one element's text; 0 when absent.
std::size_t attribute(std::string_view element, std::string_view name) {
    const std::string key = std::string(name) + "=\"";
    const std::size_t at = element.find(key);
    if (at == std::string_view::npos) return 0;
    return std::strtoull(element.data() + at + key.size(), nullptr, 10);
}

}  // namespace

AllocatorUsage allocator_usage() {
    AllocatorUsage usage;
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* out = ::open_memstream(&text, &length);
    if (out == nullptr) return usage;
    const int written = ::malloc_info(0, out);
    std::fclose(out);
    const std::string xml(text != nullptr ? text : "", length);
    std::free(text);  // NOLINT(cppcoreguidelines-no-malloc): open_memstream's buffer
    if (written != 0) return usage;
    // <heap nr="0"> ... <total type="fast" size=.../> <total type="rest" .../>
    // <system type="current" size=.../> ... </heap>, then the totals of the
    // process, among them <total type="mmap" count=... size=.../>.
    std::size_t pos = 0;
    for (;;) {
        const std::size_t heap = xml.find("<heap ", pos);
        if (heap == std::string::npos) break;
        const std::size_t end = xml.find("</heap>", heap);
        if (end == std::string::npos) break;
        const std::string_view body(xml.data() + heap, end - heap);
        ArenaUsage arena;
        for (std::size_t at = body.find('<', 1); at != std::string_view::npos; at = body.find('<', at + 1)) {
            const std::string_view element = body.substr(at, body.find('>', at) - at);
            if (element.starts_with("<total type=\"fast\"") || element.starts_with("<total type=\"rest\""))
                arena.free += attribute(element, "size");
            else if (element.starts_with("<system type=\"current\""))
                arena.system = attribute(element, "size");
        }
        usage.arenas.push_back(arena);
        pos = end;
    }
    const std::size_t mmap = xml.find("<total type=\"mmap\"", pos);
    if (mmap != std::string::npos) {
        const std::string_view element(xml.data() + mmap, xml.find('>', mmap) - mmap);
        usage.mmapped = attribute(element, "size");
        usage.mmapped_count = attribute(element, "count");
    }
    return usage;
}

}  // namespace zelmorant
