// qelhost's words to the user: every message and path is UTF-8 inside the tool. On a Windows
// console it is written as UTF-16 (WriteConsoleW), so that a name in any script shows as it is;
// redirected, as UTF-8 bytes. What it writes never drives a terminal: every control character but
// the line's end, and every byte that is no UTF-8, is shown escaped ("\x1B"), whoever's words it
// carries (a file's name, a line the add-in's process printed). A failed write on standard output
// is remembered, so that the tool never exits 0 having lost its output. Ctrl+C is taken here too.
#ifndef QELHOST_CONSOLE_H
#define QELHOST_CONSOLE_H

#include <string>
#include <vector>

namespace qelhost {

// The command line as UTF-8, whatever the script of its arguments.
std::vector<std::string> Utf8Arguments(int argc, void* argv);

void Out(const std::string& text);  // to standard output, shown safe
void Err(const std::string& text);  // to standard error, shown safe
// `text` as Out and Err show it: UTF-8 and the line ends kept, everything else escaped.
std::string Shown(const std::string& text);
// Flushes standard output; false with a one-line reason when any write to it failed.
bool FinishOutput(std::string* error);
// `status` once standard output is written out; when any write to it failed, says so on standard
// error and answers `trouble`, the command's status for it.
int Finished(int status, int trouble);

// From here on, Ctrl+C (natively also SIGTERM and SIGHUP, unless whoever started qelhost ignores
// them) does not end qelhost: it is noted, and a second one ends it at once. Whatever runs asks Interrupted()
// and winds up, with the word "interrupted" in its last line.
void CatchInterrupt();
bool Interrupted();

}  // namespace qelhost

#endif
