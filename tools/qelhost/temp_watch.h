// The temporary folder that the add-in uses for this user, watched while one document goes down
// the road: the files that were there before are left out of everything said of it (never opened,
// never removed), and what appears meanwhile is told apart by its name, the add-in's own from
// another program's.
#ifndef QELHOST_TEMP_WATCH_H
#define QELHOST_TEMP_WATCH_H

#include <set>
#include <string>
#include <vector>

namespace qelhost {

class TempWatch {
public:
    // Finds the folder and what is in it now; false with a one-line reason that names the folder.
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
