#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"
#include "transport/usb/platform.hpp"

namespace zelmorant::transport::usb::testing {

// Stand-ins for the CUPS tools: shell scripts in a temp dir, installed as
// the tools in use for the life of the object. Queues live in the text file
// `queues` as lpstat prints them; every call is appended to `calls`.
class FakeTools {
public:
    FakeTools() {
        write_queues("");
        lpstat(R"(
if [ "$#" -eq 1 ]; then
  if [ -s "$DIR/queues" ]; then cat "$DIR/queues"; exit 0; fi
  echo "lpstat: No destinations added." >&2; exit 1
fi
line=$(grep "^device for $2: " "$DIR/queues")
if [ -z "$line" ]; then echo "lpstat: Invalid destination name in list \"$2\"." >&2; exit 1; fi
echo "$line")");
        lpadmin(R"(
if [ "$1" = "-p" ]; then echo "device for $2: $5" >> "$DIR/queues"; exit 0; fi
if [ "$1" = "-x" ]; then grep -v "^device for $2: " "$DIR/queues" > "$DIR/queues.new"; mv "$DIR/queues.new" "$DIR/queues"; exit 0; fi
exit 1)");
        pkexec(R"(exec "$@")");
        lpinfo(R"(echo "network socket"; echo "direct usb://Fake/Printer?serial=1")");
        lpr(R"(cat > "$DIR/job"; exit 0)");
        platform::Tools tools;
        tools.lpr = path("lpr");
        tools.lpstat = path("lpstat");
        tools.lpinfo = path("lpinfo");
        tools.lpadmin = path("lpadmin");
        tools.elevation = {path("pkexec")};
        platform::set_tools(tools);
    }
    ~FakeTools() { platform::set_tools(platform::Tools{}); }

    // Replace a tool's script body (bash; $DIR is the temp dir).
    void lpr(const std::string& body) { script("lpr", body); }
    void lpstat(const std::string& body) { script("lpstat", body); }
    void lpinfo(const std::string& body) { script("lpinfo", body); }
    void lpadmin(const std::string& body) { script("lpadmin", body); }
    void pkexec(const std::string& body) { script("pkexec", body); }

    void set(const std::function<void(platform::Tools&)>& change) {
        auto tools = platform::current_tools();
        change(tools);
        platform::set_tools(tools);
    }

    void write_queues(const std::string& text) { write(dir_ / "queues", text); }
    std::string queues() const { return zelmorant::testing::read_file(dir_ / "queues"); }
    // One line per tool call: the tool's name and its arguments, each in [].
    std::string calls() const { return zelmorant::testing::read_file(dir_ / "calls"); }
    std::string file(const std::string& name) const { return zelmorant::testing::read_file(dir_ / name); }
    bool exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

private:
    static void write(const std::filesystem::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }
    void script(const std::string& name, const std::string& body) {
        const auto p = dir_ / name;
        write(p, "#!/bin/bash\nDIR='" + dir_.string() +
                     "'\n"
                     "{ printf '%s' '" +
                     name + "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> \"$DIR/calls\"\n" + body +
                     "\n");
        ::chmod(p.c_str(), 0755);
    }

    zelmorant::testing::TempDir temp_;
    std::filesystem::path dir_ = temp_.path();
};

}  // namespace zelmorant::transport::usb::testing
