// Registers the test-only operators in the program it is linked into (the
// test copy of the daemon, qorhbd-test): the pooled "echo" and the
// in-process event follower "eventprobe".
#include "EchoOperator.h"
#include "EventProbeOperator.h"

namespace {

struct TestOperatorRegistration {
    TestOperatorRegistration() {
        kxcp_register_echo_operator();
        kxcp_register_event_probe_operator();
    }
} test_operator_registration;

}  // namespace
