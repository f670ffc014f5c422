// qelhost's words to the user: every message and path is UTF-8 inside the tool. On a Windows
// console it is written as UTF-16 (WriteConsoleW), so that a name in any script shows as it is;
// redirected, as UTF-8 bytes. A failed write on standard output is remembered, so that the tool
// never exits 0 having lost its output.
#ifndef QELHOST_CONSOLE_H
#define QELHOST_CONSOLE_H

#include <string>
#include <vector>

namespace qelhost {

// The command line as UTF-8, whatever the script of its arguments.
std::vector<std::string> Utf8Arguments(int argc, void* argv);

void Out(const std::string& text);  // to standard output, as it is
void Err(const std::string& text);  // to standard error, as it is
// Flushes standard output; false with a one-line reason when any write to it failed.
bool FinishOutput(std::string* error);
// `status` once standard output is written out; when any write to it failed, says so on standard
// error and answers `trouble`, the command's status for it.
int Finished(int status, int trouble);

}  // namespace qelhost

#endif
