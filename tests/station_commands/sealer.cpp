// The independent Python sealer of the envelope tests, built into this test
// program as it is.
#include "cloud/command_crypto/python_sealer.cpp"
