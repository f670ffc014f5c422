// The suites' host: the kit's counting allocator and scripted source under the names the suites
// know them by.
#ifndef QELALTF_TEST_FAKE_HOST_H
#define QELALTF_TEST_FAKE_HOST_H

#include "counting_allocator.h"
#include "scripted_source.h"

namespace fake_host {

using hostkit::CountingAllocator;
using hostkit::ScriptedSource;

}  // namespace fake_host

#endif
