// Registers the test-only "echo" operator in the program it is linked into
// (the test copy of the daemon, qorhbd-test).
#include "EchoOperator.h"

namespace {

struct EchoRegistration {
    EchoRegistration() { kxcp_register_echo_operator(); }
} echo_registration;

}  // namespace
