// The temporary folder that the add-in uses for this user, watched while one document goes down
// the road: the files that were there before are left out of everything said of it (never opened,
// never removed), and what appears meanwhile is told apart by its name, the add-in's own from
// another program's.
#ifndef QELHOST_TEMP_WATCH_H
#define QELHOST_TEMP_WATCH_H

#include <set>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace qelhost {

// A path as the add-in's own services give it (GetTempPathW and its kin), as UTF-8: on Windows
// from its UTF-16; natively its bytes, one to a WCHAR.
std::string PathText(const WCHAR* path);
// Whether `name` is one the add-in gives its temporary files (qel*.tmp, txt*.tmp, txt*.txt).
bool IsAddinTempName(const std::string& name);

// What keeps `folder` (the temporary folder as the system names it, with its trailing separator)
// from holding the add-in's files, in the words of doctor's finding: "<folder> does not exist",
// "<folder> is a file, not a folder", with what to do in `todo`; "" when it is a folder.
std::string TempFolderFault(const std::string& folder, std::string* todo);

class TempWatch {
public:
    // Finds the folder and what is in it now; false with a one-line reason that names the folder
    // and says what to do, when there is none, it does not exist, it is a file or it cannot be
    // listed.
    bool Start(std::string* error);
    const std::string& folder() const { return folder_; }

    // The files of the add-in's names that appeared since Start and are there now, sorted.
    std::vector<std::string> NewAddinFiles();
    // The files of other names that appeared since Start, at any look, sorted.
    std::vector<std::string> OtherFilesSeen() const;

private:
    bool List(std::set<std::string>* names, std::string* error) const;

    std::string folder_;
    std::set<std::string> before_;
    std::set<std::string> othersSeen_;
};

}  // namespace qelhost

#endif
