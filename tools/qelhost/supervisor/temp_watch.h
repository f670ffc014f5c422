// The temporary folders the add-in uses for this user, watched while a probe runs: the files that
// were there before are left out of everything said of them (never opened, never removed), and what
// appears meanwhile is told apart by its name, the add-in's own from another program's.
//
// Two runs of qelhost on one machine may use one folder at once, and each would see the other's
// files appear. So each run marks the folders it watches while it lives (a hidden file of its own,
// "~qelhost-run-PID-START-TOKEN": its process, when the system started it, and a number it drew;
// held open, or locked, until the run ends however it ends), and a run that meets another's live
// mark never takes the files that appear for its own. A mark is believed only where the system
// confirms it: its process runs, was started when the mark says, is a qelhost, and holds the mark.
// Any other (a run that ended, a process id used again, a file someone made) excuses nothing.
#ifndef QELHOST_TEMP_WATCH_H
#define QELHOST_TEMP_WATCH_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace qelhost {

// Whether `name` is one the add-in gives its temporary files (qel*.tmp, txt*.tmp, txt*.txt).
bool IsAddinTempName(const std::string& name);

// What keeps `folder` (the temporary folder as the system names it, with its trailing separator)
// from holding the add-in's files, in the words of doctor's finding: "<folder> does not exist",
// "<folder> is a file, not a folder", with what to do in `todo`; "" when it is a folder.
std::string TempFolderFault(const std::string& folder, std::string* todo);

// The temporary folder as the system names it for this user (GetTempPathW, with its trailing
// separator), where it is one the add-in could make files in; false with a one-line reason that
// names the folder and says what to do ("... does not exist. To do: ...") where it is none.
bool UsableTempFolder(std::string* folder, std::string* error);

// Another run of qelhost that marks a folder now.
struct OtherRun {
    int process;
    int64_t since;  // when it marked the folder, in hostkit::SecondsNow's seconds
};
// Marks `folder` as used by this run, for as long as this process lives (once for each folder).
void MarkFolder(const std::string& folder);
// The other live runs that mark `folder` now; the names of the marks there that are none (not
// this run's own either) go to `untrusted`, where given.
std::vector<OtherRun> OtherRunsIn(const std::string& folder, std::vector<std::string>* untrusted = nullptr);
// Whether `name` claims to be a run's mark, and whether it is this run's own.
bool IsRunMark(const std::string& name);
bool IsOwnMark(const std::string& name);
// Whether the mark `name` in `folder` is this run's own or another live run's.
bool TrustedMark(const std::string& folder, const std::string& name);
// "process 1234", "processes 1234 and 5678".
std::string ProcessesText(const std::set<int>& processes);

class TempWatch {
public:
    // Marks `folder` and lists what is in it now. A folder that cannot be listed is watched all
    // the same: what appears is then what was written since.
    void Start(const std::string& folder);
    const std::string& folder() const { return folder_; }

    // The add-in's files in `folder` that appeared since Start: for the folder watched, those not
    // there at Start; for another, those written since Start. With their sizes: "qel1A2B.tmp
    // (18.0 MiB)". Other runs of qelhost met in the folder are added to othersSeen().
    std::vector<std::string> NewAddinFiles(const std::string& folder);
    // The other runs of qelhost met in a folder looked at, at Start or since.
    const std::set<int>& othersSeen() const { return othersSeen_; }
    // Looks for other runs in `folder` now.
    void LookForOthers(const std::string& folder);

private:
    std::string folder_;
    int64_t started_ = 0;
    std::set<std::string> before_;
    std::set<int> othersSeen_;
};

}  // namespace qelhost

#endif
