// What qelhost's two processes say to each other over the probe's channel, and all that they
// share. The supervisor is the qelhost the user started: it reads the files, writes every line of
// the report and decides the exit status. The probe is qelhost started again by the supervisor
// (QELHOST --qelhost-probe CHANNEL ADDIN), contained (contained/process.h): it loads the add-in,
// calls it, and sends facts, never a verdict: what each call was given and answered, what it saw
// of the files and folders around it. A probe that ends without saying it finished has failed,
// whatever its exit status.
//
// The channel carries frames: a header of four 32-bit little-endian numbers (the magic, the
// conversation's number, the frame's sequence and its payload's length) and the payload, a list of
// fields, the first the message's kind; each field travels as its length in decimal, a colon and
// its bytes, so that a field holds any bytes (a text, a path in any script). The supervisor's one
// frame, the task, has sequence 0 and a number it chose; every frame of the probe's echoes that
// number and counts on from 1. The supervisor reads the channel as untrusted input (a library in
// the probe's process can write into it): a frame out of this form, of another number, out of
// its sequence, or a message out of turn ends the conversation.
#ifndef QELHOST_PROTOCOL_H
#define QELHOST_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "isolation/settings.h"
#include "module_loader.h"

namespace qelhost {
namespace protocol {

// The switch that makes qelhost a probe: QELHOST --qelhost-probe CHANNEL [ADDIN]. The channel's
// value follows it, then the add-in's path (or its file name, where the path is long), which the
// probe does not read: it is there for whoever reads a list of processes.
constexpr const char kProbeSwitch[] = "--qelhost-probe";

// The exit status of a probe whose channel is gone (closed by something in its process): it has
// nobody left to tell anything, and ends at once.
constexpr uint32_t kChannelLostStatus = 120;

// ---- frames ----

constexpr uint32_t kMagic = 0x504C4551u;  // "QELP" in the byte order of both widths
constexpr size_t kHeaderBytes = 16;
// No message of ours comes near it (a chunk of text is at most 10240 bytes, a list of names is
// cut before): a longer one is no frame of ours.
constexpr uint32_t kLargestPayload = 1u << 20;

struct Header {
    uint32_t magic;
    uint32_t number;    // the conversation's
    uint32_t sequence;  // 0 for the task, then 1, 2, ... for the probe's frames
    uint32_t length;    // of the payload
};
void PutHeader(const Header& header, unsigned char* bytes);
Header HeaderOf(const unsigned char* bytes);
// The whole frame of a message.
std::string Frame(uint32_t number, uint32_t sequence, const std::vector<std::string>& fields);

// ---- fields ----

std::string Encode(const std::vector<std::string>& fields);
// False for bytes that are no list of fields.
bool Decode(const std::string& payload, std::vector<std::string>* fields);
// Fields into a buffer of the caller's, for a writer that may not allocate (the probe's last-chance
// handler): false when they do not fit.
class FixedFields {
public:
    FixedFields(char* buffer, size_t size) : buffer_(buffer), size_(size) {}
    FixedFields& Add(const char* text);
    FixedFields& Add(uint64_t number);
    bool fits() const { return fits_; }
    size_t length() const { return used_; }

private:
    void Put(const char* bytes, size_t count);
    char* buffer_;
    size_t size_;
    size_t used_ = 0;
    bool fits_ = true;
};

std::string Field(int64_t number);
// A number as a field writes it: decimal digits, a minus sign before them for a negative one.
// False for anything else.
bool NumberOf(const std::string& field, int64_t* number);

// ---- what the probe was doing ----

// Each call into the add-in, and its load and unload.
enum class Step {
    kStarting,        // the probe has not yet begun to load the add-in
    kLoad,            // loading the add-in, and with it the conversion library
    kCreateInstance,  // CreateInstance
    kRecognize,       // Recognize: the conversion library asked to recognize a document
    kOpen,            // OpenDocument: the document spooled and converted by the library
    kRead,            // ReadText
    kClose,           // CloseDocument
    kDestroy,         // DestroyInstance
    kUnload,          // unloading the add-in and the conversion library
    kBetweenCalls,    // in qelhost's own code, no call of the add-in's under way
};
std::string Field(Step step);
bool StepOf(const std::string& field, Step* step);

// ---- the task: the supervisor's one frame ----

struct Task {
    // recognize, extract, check, doctor, or load (the load alone, for where a host's load finds
    // the conversion library).
    std::string command;
    std::string document;  // an absolute path; "" for doctor without one
    std::string addin;     // the add-in module, an absolute path
    hostkit::LoadMode mode = hostkit::LoadMode::kSafe;
    std::string hostFolder;  // the host program's folder, "" for qelhost's
    // Where a load fails because a DllMain failed: the modules to load one by one to find whose.
    std::vector<std::string> suspects;
    // The time limit of a call, in milliseconds, which the probe's own waits between calls keep
    // within.
    uint32_t limitMilliseconds = 0;
};
constexpr const char kTask[] = "task";
std::vector<std::string> TaskFields(const Task& task);
bool TaskOf(const std::vector<std::string>& fields, Task* task);

// ---- the probe's messages, each with its fields after the kind ----
namespace message {
// STEP: the probe is about to make this call.
constexpr const char kCall[] = "call";
// STEP ANSWER REASON MICROSECONDS: the call returned. ANSWER is what it returned (1 and 0 for a
// pointer and null), REASON the thread's last error right after it, MICROSECONDS its time.
constexpr const char kReturn[] = "return";
// MODE LIBRARY BASE SIZE: the add-in loaded, as MODE (a LoadMode's number); the conversion
// library's path as loaded ("" for none), and where its image lies.
constexpr const char kLoaded[] = "loaded";
// WORDS CODE WHOSE: the add-in did not load: the loader's one-line reason, its error code, and
// whose DllMain failed where that was the cause and could be told ("" otherwise).
constexpr const char kNotLoaded[] = "not-loaded";
// The isolation settings as the add-in reads them in the probe's process (SettingsFields).
constexpr const char kSettings[] = "settings";
// NAME VALUE ...: what the process's surroundings are, at its start and after every call that
// changed any of them: the current folder, the temporary-folder variables, the temporary folder
// as the add-in resolves it, and on Windows the DLL search folder and PATH.
constexpr const char kSurroundings[] = "surroundings";
// STEP DELIVERED READS LARGEST ENDED FAILED ERROR: what a source served the call of STEP: bytes
// delivered, Read calls, the largest capacity asked, whether it told the end, whether a read of
// the file failed (its words then).
constexpr const char kSource[] = "source";
// LIVE SIZE COPY: the instance, as the counting allocator sees it: a block of its (0/1), the
// block's size, whether it holds the five words of the services record (0/1).
constexpr const char kInstance[] = "instance";
constexpr const char kNoop[] = "noop";  // ANSWER: what Noop answered
// STEP FOLDER COUNT NAME...: the files in FOLDER, the temporary folder as the add-in resolves it
// after the call of STEP, that were not there when the road began (COUNT of them, the first names).
constexpr const char kFiles[] = "files";
constexpr const char kText[] = "text";  // BYTES: one chunk of the text
// END BYTES CHUNKS SMALLEST LARGEST SPLITS REASON CALLS: how reading the text ended (a ReadEnd's
// number), the chunks' figures, the chunks that ended inside a double-byte character, the reason
// of the call that ended it, the ReadText calls made.
constexpr const char kReading[] = "reading";
constexpr const char kRule[] = "rule";  // TEXT: a rule of ReadText broken, in the host kit's words
// CALLS FAILED BYTES BY-ADDIN BY-HOST LIVE LIVE-BYTES BAD CHUNKS FOREIGN: the counting
// allocator's figures after the road (hostkit::CountingAllocator, in that order).
constexpr const char kBlocks[] = "blocks";
// AFTER IDS: the add-in's helper processes, children of the probe, that run after a call
// ("recognized", "destroyed"): their ids, separated by spaces.
constexpr const char kHelpers[] = "helpers";
// SIZE FOLDER CODE-PAGE DOUBLE-BYTE: the road begins: the document's size, the temporary folder
// as the add-in resolves it, the ANSI code page and whether it has double-byte characters.
constexpr const char kRoad[] = "road";
constexpr const char kRoadNotRun[] = "road-not-run";  // WORDS: why the road could not run
constexpr const char kRoadEnd[] = "road-end";         // the road ran to its end
// LINE: a line the add-in told on the debugger output (on Windows, where it tells a helper's
// failure), as it was told.
constexpr const char kTold[] = "told";
// CODE ADDRESS ACCESS TARGET MODULE BASE: the probe's last-chance handler: the exception's code
// (natively the signal's number), the instruction's address, for an access violation how it
// touched ("read", "write", "execute"; "" else) which address, and the module holding the
// instruction (its path, "" for none) and its base.
constexpr const char kCrash[] = "crash";
constexpr const char kFinished[] = "finished";  // the probe did all it was asked
}  // namespace message

// Whether a Recognize that answered `answer` and left `reason` could not ask the library at all (a
// no with a reason), rather than heard it say no. Doctor's probe sends a document down the road
// only where its Recognize could ask.
bool RecognizeCouldNotAsk(int32_t answer, uint32_t reason);

// The add-in's conversion helper's file name: QELALTF-convert.exe (natively QELALTF-convert), which
// the probe looks for among its children and the supervisor names and checks beside the add-in.
std::string HelperFileName();

// How many fields a message of `kind` has after its kind: -1 for a kind that is none; for the
// kinds of varying length (surroundings, files), the fewest.
int FieldCount(const std::string& kind);
// Whether a message of `kind` may have more than FieldCount fields.
bool VaryingLength(const std::string& kind);

// The isolation settings as fields, and back; false for fields that are none.
std::vector<std::string> SettingsFields(const isolation::Settings& settings);
bool SettingsOf(const std::vector<std::string>& fields, size_t first, isolation::Settings* settings);

}  // namespace protocol
}  // namespace qelhost

#endif
