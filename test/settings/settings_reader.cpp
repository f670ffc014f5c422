// The settings as the add-in's own reader finds them, on one line, for a suite that runs it as a
// host of another width: "isolate 1 from 3, base 86400 s from 3, helper documents 4 from 3, passed
// over 0 0 0" (sources by number: 1 the policy key, 2 the environment, 3 the machine key).
#include <stdio.h>

#include "isolation/settings.h"

int main() {
    const isolation::Settings settings = isolation::ReadSettings();
    printf("isolate %d from %d, base %lu s from %d, helper documents %lu from %d, passed over %u %u %u\n",
           settings.isolate ? 1 : 0, static_cast<int>(settings.isolateSource),
           static_cast<unsigned long>(settings.baseSeconds), static_cast<int>(settings.timeoutSource),
           static_cast<unsigned long>(settings.helperDocuments),
           static_cast<int>(settings.helperDocumentsSource), settings.malformedIsolate,
           settings.malformedTimeout, settings.malformedHelperDocuments);
    return 0;
}
