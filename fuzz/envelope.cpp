// Opening a command envelope: a command record (JSON) read and decrypted
// with a fixed station key held in memory.
#include <memory>

#include "cloud/command_crypto/command_crypto.hpp"
#include "cloud/records.hpp"
#include "credentials/credentials.hpp"
#include "input.hpp"

using namespace zelmorant;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    credentials::install_store(std::make_shared<credentials::MemoryKeyStore>());
    (void)credentials::set_blocking(command_crypto::kCommandKeyAccount, "Vsd9pUgRvTpJ7IllmX7ELqNe6P-GXiXr0aY8NPyFgp4");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::Input in{0, {data, size}};
    auto value = json::parse(in.text());
    if (!value) return 0;
    auto command = cloud::read_cloud_command(*value);
    if (!command) return 0;
    (void)command_crypto::decrypt_blocking(*command);
    return 0;
}
