// Page probes: scripts from files named in HALVO_PHONE_TEST_PAGE_SCRIPTS (separated by ":") that
// run in every window before the page's own, and the pages' console written to the standard
// output so that what they report can be read. The desktop suites and the benchmarks measure
// the program through them. Only the test builds and the benchmarks' copy of the program
// (`halvo-phone-bench`) read the variable: the program that ships carries none of this.
#pragma once

#include <string>
#include <vector>

namespace halvo::shell {

// The probes' sources, in the order named; empty in the shipped program.
std::vector<std::string> page_probe_scripts();
// True in the programs that take probes. They also take the loop-back origins of the fake
// services (HALVO_PHONE_EXTRA_PAGE_ORIGINS) into the pages' policy, as development builds do.
bool page_probes_built();
// True when HALVO_PHONE_TEST_MOCK_CAPTURE is "1" in those programs: the web views then offer the
// web engine's own stand-in camera and microphone instead of the machine's devices.
bool mock_capture_devices();

}  // namespace halvo::shell
