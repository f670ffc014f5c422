// What the add-in tells of a setting that is set but is no number: once per process for each value
// and source, on the debugger output and in the event log (natively standard error), with what the
// add-in does instead, so that an administrator whose setting did not take learns it.
#include "isolation/helper.h"
#include "isolation/line.h"
#include "isolation/settings.h"

namespace isolation {
namespace {

constexpr char kHostEnvironment[] = "the host's environment";

// Whether a value of a source has been told in this process, by Setting and Source.
int told[kSettingCount][4] = {};

// What the add-in goes by instead of the value passed over, and what sets it.
void WriteInstead(Setting setting, const Settings& settings, Line* line) {
    switch (setting) {
        case Setting::kIsolate: line->Text(settings.isolate ? "isolation is on" : "isolation is off"); break;
        case Setting::kTimeout:
            line->Text("a call may take ")
                .Decimal(settings.baseSeconds)
                .Text(" s plus ")
                .Decimal(kSecondsPerMiB);
            line->Text(" s per MiB of its document");
            break;
        case Setting::kHelperDocuments: detail::WriteHelperDocuments(settings.helperDocuments, line); break;
        case Setting::kMemory: detail::WriteMemory(settings.memoryMiB, line); break;
        case Setting::kConfine:
            line->Text(settings.confine ? "helpers are confined" : "helpers are not confined");
            break;
    }
    const Source source = SourceOf(settings, setting);
    if (source == Source::kDefault) {
        line->Text(" (the default: no other source sets it)");
        return;
    }
    line->Text(", as ");
    detail::WriteWhere(setting, source, kHostEnvironment, line);
    line->Text(" sets it");
}

void TellOne(Setting setting, Source source, const Settings& settings) {
    Line line;
    line.Text("QELALTF: ");
    detail::WriteWhere(setting, source, kHostEnvironment, &line);
    line.Text(" ");
    detail::WriteFound(detail::Find(setting, source), source, &line);
    line.Text(": passed over; ");
    WriteInstead(setting, settings, &line);
    line.Text(InRegistry(source) ? ". Write it as a DWORD or a string: " : ". Set it to ");
    line.Text(detail::Wanted(setting));
    line.Text(InRegistry(source) ? "." : ", or remove it.");
    Tell(line.c_str());
}

// Whether a value of a source found only in the 32-bit registry view has been told, by Setting and
// Source.
int toldOnlyIn32BitView[sizeof kAllSettings / sizeof kAllSettings[0]][4] = {};

// Each value that a registry source has only in the 32-bit view, where the add-in does not read,
// once per process, so that an administrator whose reg add went there learns why it did not take.
void TellOnlyIn32BitView() {
    for (const Setting setting : kAllSettings) {
        for (const Source source : kSourceOrder) {
            int* flag = &toldOnlyIn32BitView[static_cast<int>(setting)][static_cast<int>(source)];
            if (__atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0) continue;
            detail::Found found;
            if (!detail::OnlyIn32BitView(setting, source, &found)) continue;
            if (__atomic_exchange_n(flag, 1, __ATOMIC_ACQ_REL) != 0) continue;
            Line line;
            line.Text("QELALTF: ");
            detail::WriteOnlyIn32BitView(setting, source, &line);
            line.Text(". Write it there, as an administrator: ");
            detail::WriteRegAdd64(setting, source, found, &line);
            line.Text(".");
            Tell(line.c_str());
        }
    }
}

}  // namespace

void TellPassedOver(const Settings& settings) {
    TellOnlyIn32BitView();
    for (const Setting setting : kAllSettings) {
        const unsigned malformed = MalformedOf(settings, setting);
        if (malformed == 0) continue;
        for (const Source source : kSourceOrder) {
            if ((malformed & SourceBit(source)) == 0) continue;
            int* flag = &told[static_cast<int>(setting)][static_cast<int>(source)];
            if (__atomic_exchange_n(flag, 1, __ATOMIC_ACQ_REL) != 0) continue;
            TellOne(setting, source, settings);
        }
    }
}

}  // namespace isolation
