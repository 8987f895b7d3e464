// Prepares a linked station for the idle benchmark: its database with the
// station id, a company and wifi printers, and their keys in the session's
// Secret Service.
//   bench_idle_seed <data dir> <station id> <adapter id>=<host:port>...
#include <cstdio>
#include <string>

#include "cloud/client.hpp"
#include "credentials/credentials.hpp"
#include "credentials/key_store.hpp"
#include "db/database.hpp"

using namespace zelmorant;

namespace {
int failed(const std::string& step, const Error& e) {
    std::fprintf(stderr, "%s: %s\n", step.c_str(), e.message().c_str());
    return 1;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <data dir> <station id> <adapter id>=<host:port>...\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const std::string station = argv[2];
    std::filesystem::create_directories(dir);
    auto database = db::Database::open(dir / "station.sqlite");
    if (!database) return failed("open database", database.error());
    credentials::install_store(credentials::make_secret_service_store());
    if (auto ok = credentials::set_blocking("station:" + station, cloud::secret()); !ok)
        return failed("station key", ok.error());
    for (auto ok :
         {database->set_setting("station_id", station), database->set_setting("company_name", "Banco de pruebas")})
        if (!ok) return failed("settings", ok.error());
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        if (eq == std::string::npos) return failed("printer", Error("expected <adapter id>=<host:port>: " + arg));
        const std::string adapter = arg.substr(0, eq), endpoint = arg.substr(eq + 1);
        if (auto ok = database->insert_wifi_printer("printer-" + adapter, adapter, "Impresora " + adapter, endpoint);
            !ok)
            return failed("printer", ok.error());
        if (auto ok = credentials::set_blocking("adapter:" + adapter, cloud::secret()); !ok)
            return failed("adapter key", ok.error());
    }
    return 0;
}
