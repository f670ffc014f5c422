// A temporary directory of a test's own: the kit's folder, made at construction. A test without
// a place for its files can trust nothing below, so failing to make one ends the program.
#ifndef QELALTF_TEST_TEMP_DIR_H
#define QELALTF_TEST_TEMP_DIR_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "temp_folder.h"

namespace temp_dir {

class ScopedTempDir : public hostkit::TempFolder {
public:
    ScopedTempDir() {
        std::string error;
        if (!Create("qelaltf-test", &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
    }
};

}  // namespace temp_dir

#endif
