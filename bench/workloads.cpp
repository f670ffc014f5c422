#include "workloads.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <tuple>

#include "addin_module.h"
#include "module_loader.h"
#include "qel_document.h"
#include "temp_folder.h"
#include "text.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace bench {
namespace {

constexpr char kHeader[] = QEL_MAGIC "\n";
constexpr uint64_t kHeaderLength = sizeof kHeader - 1;
// The stand-in's conversion that costs only its copy, with a header of the same length.
constexpr char kCopyHeader[] = QEL_MAGIC ";checksum=none\n";
constexpr int32_t kSpoolBlock = 1024;        // what the add-in asks of Read
constexpr uint32_t kLimitBlock = 64 * 1024;  // the limit's writes and reads
constexpr uint32_t kChunkRead = static_cast<uint32_t>(hostkit::kChunkRead);
constexpr uint64_t kReaderTextSize = 16 * kMiB;
constexpr uint64_t kThreadDocumentSize = 16 * kMiB;

// ---- the host: malloc behind the allocator, a source that serves a document without holding it

// Every block at least a whole chunk's size: under Wine, msvcrt's malloc costs about 0.3 us more a
// call when the sizes alternate between 10239 and 10240, as they do for double-byte text, which
// would be measured as the reader's cost.
void* ADDIN_CALL HostAllocate(HostServices*, uint32_t size) {
    return std::malloc(size < ADDIN_MAX_CHUNK ? ADDIN_MAX_CHUNK : size);
}
void ADDIN_CALL HostRelease(HostServices*, void* block) {
    std::free(block);
}

HostServices hostServices = {nullptr, &HostAllocate, &HostRelease, nullptr, nullptr};

// Tells the compiler that the bytes at `block` are used, so that the floor's allocation and copy
// of a chunk it never reads are not optimised away (GCC removes a malloc, memcpy and free whose
// bytes nobody reads).
inline void KeepBytes(void* block) {
    asm volatile("" : : "g"(block) : "memory");
}

// The text repeats with this period; a read of up to one chunk from any offset inside the first
// period lies in one piece of the pattern buffer.
constexpr size_t kPatternPeriod = 64 * 1024;

std::string cjkTextPath;

bool IsCp932Lead(unsigned char b) {
    return hostkit::Cp932LeadBytes()[b];
}

// Real CP932 text, repeated, cut at a character's end and padded with newlines to the period.
std::vector<unsigned char> CjkPattern() {
    std::FILE* file = std::fopen(cjkTextPath.c_str(), "rb");
    if (file == nullptr) Fail("cannot read the CJK text " + cjkTextPath);
    std::vector<unsigned char> sample;
    unsigned char piece[4096];
    for (size_t n; (n = std::fread(piece, 1, sizeof piece, file)) > 0;) {
        sample.insert(sample.end(), piece, piece + n);
    }
    std::fclose(file);
    if (sample.empty()) Fail("the CJK text " + cjkTextPath + " is empty");
    std::vector<unsigned char> p;  // whole characters only
    while (p.size() < kPatternPeriod) {
        const size_t before = p.size();
        for (size_t i = 0; i < sample.size() && p.size() < kPatternPeriod;) {
            const unsigned char b = sample[i];
            const size_t length = IsCp932Lead(b) ? 2 : 1;
            if (p.size() + length > kPatternPeriod || i + length > sample.size()) break;
            p.insert(p.end(), &sample[i], &sample[i] + length);
            i += length;
        }
        if (p.size() + 1 >= kPatternPeriod) break;
        if (p.size() == before) Fail("the CJK text " + cjkTextPath + " holds no whole character");
    }
    p.resize(kPatternPeriod, '\n');
    for (size_t i = 0; i < ADDIN_MAX_CHUNK; ++i) p.push_back(p[i]);
    return p;
}

const std::vector<unsigned char>& Pattern(Text text) {
    if (text == Text::kCjkSample) {
        static const std::vector<unsigned char> cjk = CjkPattern();
        return cjk;
    }
    static const std::vector<unsigned char> patterns[2] = {
        [] {
            std::vector<unsigned char> p(kPatternPeriod + ADDIN_MAX_CHUNK);
            for (size_t i = 0; i < p.size(); ++i) p[i] = (i % 64 == 63) ? '\n' : 'a' + i % 64 % 26;
            return p;
        }(),
        [] {
            std::vector<unsigned char> p(kPatternPeriod + ADDIN_MAX_CHUNK);
            for (size_t i = 0; i < p.size(); ++i) p[i] = (i % 2 == 0) ? 0x88 : 0x9F;  // 亜
            return p;
        }(),
    };
    return patterns[text == Text::kSingleByte ? 0 : 1];
}

// Copies `count` bytes of the text from `offset` to `out`.
void CopyText(Text text, uint64_t offset, unsigned char* out, size_t count) {
    const unsigned char* pattern = Pattern(text).data();
    while (count > 0) {
        const size_t start = static_cast<size_t>(offset % kPatternPeriod);
        const size_t piece = std::min(count, kPatternPeriod + ADDIN_MAX_CHUNK - start);
        std::memcpy(out, pattern + start, piece);
        out += piece;
        offset += piece;
        count -= piece;
    }
}

// A document of `size` bytes: the header line, then the text. Read copies, as a host's would.
struct PatternSource {
    HostSource record;
    uint64_t size;
    Text text;
    const char* header;
    uint64_t position = 0;

    PatternSource(uint64_t documentSize, Text documentText, bool copyOnly = false)
        : record{this, nullptr, nullptr, &Read},
          size(documentSize),
          text(documentText),
          header(copyOnly ? kCopyHeader : kHeader) {}
    uint64_t headerLength() const { return std::strlen(header); }

    uint64_t textSize() const { return size - headerLength(); }

    // Serves up to `capacity` bytes from the current position into `buffer`.
    int32_t Serve(unsigned char* buffer, int32_t capacity) {
        const uint64_t count =
            std::min<uint64_t>(static_cast<uint64_t>(std::max(capacity, 0)), size - position);
        uint64_t done = 0;
        const uint64_t headerBytes = headerLength();
        while (done < count && position + done < headerBytes) {
            buffer[done] = static_cast<unsigned char>(header[position + done]);
            ++done;
        }
        if (done < count) CopyText(text, position + done - headerBytes, buffer + done, count - done);
        position += count;
        return static_cast<int32_t>(count);
    }

    static int32_t ADDIN_CALL Read(HostSource* source, void* buffer, int32_t capacity) {
        return static_cast<PatternSource*>(source->hostWord0)
            ->Serve(static_cast<unsigned char*>(buffer), capacity);
    }
};

// ---- the floor's file operations: the platform's own calls, nothing around them

#if defined(_WIN32)
using FileHandle = HANDLE;
const FileHandle kNoFile = INVALID_HANDLE_VALUE;

std::string MakeTempFile(const char* prefix) {
    char directory[MAX_PATH];
    char path[MAX_PATH];
    const DWORD length = GetTempPathA(MAX_PATH, directory);
    if (length == 0 || length >= MAX_PATH || GetTempFileNameA(directory, prefix, 0, path) == 0) {
        Fail("floor: GetTempFileNameA failed");
    }
    return path;
}
FileHandle OpenFile(const std::string& path, bool write) {
    return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}
bool WriteBytes(FileHandle file, const void* bytes, uint32_t count) {
    DWORD written = 0;
    return WriteFile(file, bytes, count, &written, nullptr) && written == count;
}
bool ReadBytes(FileHandle file, void* bytes, uint32_t capacity, uint32_t* count) {
    DWORD read = 0;
    const bool ok = ReadFile(file, bytes, capacity, &read, nullptr) != 0;
    *count = read;
    return ok;
}
bool CloseFile(FileHandle file) {
    return CloseHandle(file) != 0;
}
void DeleteTempFile(const std::string& path) {
    DeleteFileA(path.c_str());
}
#else
using FileHandle = int;
const FileHandle kNoFile = -1;

std::string MakeTempFile(const char* prefix) {
    const char* directory = std::getenv("TMPDIR");
    std::string path = std::string(directory != nullptr ? directory : "/tmp") + "/" + prefix + "XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) Fail("floor: mkstemp failed in " + path);
    close(fd);
    return path;
}
FileHandle OpenFile(const std::string& path, bool write) {
    return open(path.c_str(), (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
}
bool WriteBytes(FileHandle file, const void* bytes, uint32_t count) {
    return write(file, bytes, count) == static_cast<ssize_t>(count);
}
bool ReadBytes(FileHandle file, void* bytes, uint32_t capacity, uint32_t* count) {
    // A regular file answers a whole read but at its end, as ReadFile does.
    const ssize_t n = read(file, bytes, capacity);
    *count = n > 0 ? static_cast<uint32_t>(n) : 0;
    return n >= 0;
}
bool CloseFile(FileHandle file) {
    return close(file) == 0;
}
void DeleteTempFile(const std::string& path) {
    unlink(path.c_str());
}
#endif

// The text file's path beside a reserved name, as the add-in makes it: the name's extension made
// ".txt" (or ".txt" added). The reservation stays until the text file is gone, so that no other
// document, in this process or another, reserves the same name and converts onto the same file.
std::string TextPathBeside(const std::string& reserved) {
    const size_t name = reserved.find_last_of("\\/") + 1;
    const size_t dot = reserved.find('.', name);
    return reserved.substr(0, dot == std::string::npos ? reserved.size() : dot) + ".txt";
}

// ---- the two modules, loaded once and kept for the life of the program

// The library's calling convention is __cdecl, the compiler's own.
typedef int32_t (*ConvertFunction)(const char* documentPath, const char* textPath);

struct Loaded {
    std::unique_ptr<hostkit::AddinModule> addin;
    std::unique_ptr<hostkit::TempFolder> tmp;
    HostServices* instance = nullptr;
    ConvertFunction convert = nullptr;
};

Loaded& Modules() {
    static Loaded loaded;
    return loaded;
}

const AddinInterface& Addin() {
    return Modules().addin->table();
}

// The stand-in conversion library beside the add-in, reached the way the add-in reaches it: by
// ordinal on Windows, by the name of ordinal 1 natively.
ConvertFunction LoadConversion(const std::string& addinPath) {
    const std::string directory = addinPath.substr(0, addinPath.find_last_of("\\/") + 1);
#if defined(_WIN32)
    HMODULE library = LoadLibraryA((directory + "QELTEXT.dll").c_str());
    if (library == nullptr) return nullptr;
    return reinterpret_cast<ConvertFunction>(
        reinterpret_cast<void*>(GetProcAddress(library, MAKEINTRESOURCEA(1))));
#else
    void* library = dlopen((directory + "libQELTEXT.so").c_str(), RTLD_NOW);
    if (library == nullptr) return nullptr;
    return reinterpret_cast<ConvertFunction>(dlsym(library, "QelConvertDocument"));
#endif
}

// ---- the add-in's side

// Reads the document's text to its end, giving each chunk back as a host would. Each chunk but
// the last must be a full read: completed by one byte for lead values only, by one byte or not
// for real CJK text, never for single-byte text.
uint64_t AddinReadAll(DocumentState* state, Text text) {
    const int32_t full = text == Text::kSingleByte ? static_cast<int32_t>(kChunkRead) : ADDIN_MAX_CHUNK;
    const int32_t shortest = text == Text::kCp932Lead ? ADDIN_MAX_CHUNK : static_cast<int32_t>(kChunkRead);
    int32_t previous = full;
    const hostkit::ReadResult read =
        hostkit::ReadToEnd(Addin(), Modules().instance, state, [&](const TextChunk& chunk) {
            if (previous < shortest || previous > full) {
                Fail("add-in: a short chunk before the end (is the ANSI code page 932?)");
            }
            previous = chunk.length;
            HostRelease(nullptr, chunk.data);
            return true;
        });
    if (read.end != hostkit::ReadEnd::kEnd) Fail("add-in: ReadText failed");
    return read.bytes;
}

DocumentState* AddinOpen(PatternSource* source) {
    DocumentState* state = Addin().OpenDocument(Modules().instance, &source->record, nullptr, nullptr);
    if (state == nullptr) Fail("add-in: OpenDocument answered null");
    return state;
}

void AddinClose(DocumentState* state) {
    if (Addin().CloseDocument(Modules().instance, state) != 1) Fail("add-in: CloseDocument failed");
}

uint64_t AddinRoad(uint64_t size, Text text, bool copyOnly = false) {
    PatternSource source(size, text, copyOnly);
    DocumentState* state = AddinOpen(&source);
    const uint64_t read = AddinReadAll(state, text);
    AddinClose(state);
    if (read != source.textSize()) Fail("add-in: the text came back short");
    return size;
}

// Opens the empty document and closes it again, without reading.
void AddinOpenClose() {
    PatternSource empty(kHeaderLength, Text::kSingleByte);
    AddinClose(AddinOpen(&empty));
}

// ---- the naive floor: the add-in's file operations in a plain loop, done the naive way (the
// source written 1 KiB at a time, a second read for each chunk that a completing byte extends);
// and the limit: the same bytes through the same files with 64 KiB writes and reads, the text read
// straight into host memory (the one copy the host needs)

// Copies the source into the spool file in writes of `block` bytes.
void SpoolIn(PatternSource* source, const std::string& spoolPath, int32_t block) {
    const FileHandle spool = OpenFile(spoolPath, true);
    if (spool == kNoFile) Fail("floor: cannot open the spool file");
    std::vector<unsigned char> buffer(static_cast<size_t>(block));
    for (;;) {
        const int32_t count = PatternSource::Read(&source->record, buffer.data(), block);
        if (count > 0 && !WriteBytes(spool, buffer.data(), static_cast<uint32_t>(count))) {
            Fail("floor: spool write failed");
        }
        if (count < block) break;
    }
    if (!CloseFile(spool)) Fail("floor: spool close failed");
}

// Reads the text file in reads of the add-in's size, one allocation and one copy per chunk, and a
// second read of one byte where the chunk's last byte begins a CP932 character.
uint64_t NaiveReadAll(FileHandle text, bool doubleByte) {
    unsigned char buffer[ADDIN_MAX_CHUNK];
    uint64_t total = 0;
    for (;;) {
        uint32_t count = 0;
        if (!ReadBytes(text, buffer, kChunkRead, &count)) Fail("floor: text read failed");
        if (count == 0) break;
        if (doubleByte && count == kChunkRead) {
            uint32_t run = 0;  // the run of lead values that ends the read: odd, the last is a lead byte
            while (run < count && IsCp932Lead(buffer[count - 1 - run])) ++run;
            uint32_t more = 0;
            if (run % 2 == 1 && !ReadBytes(text, buffer + count, 1, &more)) Fail("floor: text read failed");
            count += more;
        }
        void* block = HostAllocate(nullptr, count);
        if (block == nullptr) Fail("floor: out of memory");
        std::memcpy(block, buffer, count);
        KeepBytes(block);
        HostRelease(nullptr, block);
        total += count;
    }
    return total;
}

// Reads the text file 64 KiB at a time straight into host memory, one block taken for the whole
// text: the copy out of the page cache is all that is left.
uint64_t LimitReadAll(FileHandle text) {
    void* block = HostAllocate(nullptr, kLimitBlock);
    if (block == nullptr) Fail("limit: out of memory");
    uint64_t total = 0;
    for (;;) {
        uint32_t count = 0;
        if (!ReadBytes(text, block, kLimitBlock, &count)) Fail("limit: text read failed");
        KeepBytes(block);
        if (count == 0) break;
        total += count;
    }
    HostRelease(nullptr, block);
    return total;
}

// The document's road through two temporary files, the text file written beside its reserved
// name as the add-in writes it.
struct FloorFiles {
    std::string spool = MakeTempFile("qel");
    std::string reserved = MakeTempFile("txt");
    std::string text = TextPathBeside(reserved);

    FileHandle Convert(PatternSource* source, int32_t spoolBlock) {
        SpoolIn(source, spool, spoolBlock);
        const int32_t status = Modules().convert(spool.c_str(), text.c_str());
        DeleteTempFile(spool);
        if (status < 0) Fail("floor: conversion failed with status " + std::to_string(status));
        const FileHandle file = OpenFile(text, false);
        if (file == kNoFile) Fail("floor: cannot open the text file");
        return file;
    }
    void Close(FileHandle file) {
        CloseFile(file);
        DeleteTempFile(text);
        DeleteTempFile(reserved);
    }
};

uint64_t FloorRoad(uint64_t size, Text text, bool copyOnly, bool limit) {
    PatternSource source(size, text, copyOnly);
    FloorFiles files;
    const FileHandle file = files.Convert(&source, limit ? static_cast<int32_t>(kLimitBlock) : kSpoolBlock);
    const uint64_t read = limit ? LimitReadAll(file) : NaiveReadAll(file, text != Text::kSingleByte);
    files.Close(file);
    if (read != source.textSize()) Fail("floor: the text came back short");
    return size;
}

uint64_t NaiveRoad(uint64_t size, Text text) {
    return FloorRoad(size, text, false, false);
}

void FloorTwoTempFiles() {
    const std::string first = MakeTempFile("qel");
    const std::string second = MakeTempFile("txt");
    DeleteTempFile(first);
    DeleteTempFile(second);
}

// The road with the stand-in's own conversion, as SideBySide takes it.
uint64_t AddinPlainRoad(uint64_t size, Text text) {
    return AddinRoad(size, text);
}

// Documents side by side, one thread each; answers the bytes of all of them.
uint64_t SideBySide(int threads, uint64_t (*road)(uint64_t, Text)) {
    if (threads == 1) return road(kThreadDocumentSize, Text::kSingleByte);
    std::vector<std::thread> running;
    std::vector<uint64_t> done(static_cast<size_t>(threads), 0);
    for (int i = 0; i < threads; ++i) {
        running.emplace_back([i, road, &done] {
            done[static_cast<size_t>(i)] = road(kThreadDocumentSize, Text::kSingleByte);
        });
    }
    for (std::thread& t : running) t.join();
    uint64_t total = 0;
    for (uint64_t d : done) total += d;
    return total;
}

// ---- the reader alone: an open document, or a text file for the floor, made before the clock

struct ReaderCase {
    Text text;
    DocumentState* state = nullptr;
    FileHandle file = kNoFile;

    void OpenAddin() {
        PatternSource source(kReaderTextSize + kHeaderLength, text);
        state = AddinOpen(&source);
    }
    uint64_t ReadAddin() { return AddinReadAll(state, text); }
    void CloseAddin() {
        AddinClose(state);
        state = nullptr;
    }

    // The text file comes from the conversion library, as the add-in's does: a file written
    // another way can read at another speed from the page cache.
    FloorFiles* files = nullptr;
    void OpenFloor() {
        PatternSource source(kReaderTextSize + kHeaderLength, text);
        files = new FloorFiles;
        file = files->Convert(&source, kSpoolBlock);
    }
    uint64_t ReadNaive() { return NaiveReadAll(file, text != Text::kSingleByte); }
    uint64_t ReadLimit() { return LimitReadAll(file); }
    void CloseFloor() {
        files->Close(file);
        delete files;
        files = nullptr;
    }
};

std::vector<uint64_t> ParseSizes(const std::string& list) {
    std::vector<uint64_t> sizes;
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        const uint64_t mib = std::strtoull(item.c_str(), nullptr, 10);
        if (mib == 0) Fail("--sizes takes sizes in MiB, as in --sizes=1,16,256");
        sizes.push_back(mib);
    }
    return sizes;
}

std::string SizeName(uint64_t mib) {
    return std::to_string(mib) + "MiB";
}

}  // namespace

void Fail(const std::string& what) {
    std::fprintf(stderr, "benchmark: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

Options TakeOptions(int* argc, char** argv) {
    Options options;
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&arg](const char* flag) { return arg.substr(std::strlen(flag)); };
        if (arg.rfind("--data=", 0) == 0) {
            options.dataPath = value("--data=");
        } else if (arg.rfind("--sizes=", 0) == 0) {
            options.roadSizesMiB = ParseSizes(value("--sizes="));
        } else if (arg.rfind("--threads=", 0) == 0) {
            options.threads = ParseSizes(value("--threads="));
        } else if (arg.rfind("--only=", 0) == 0) {
            options.only = value("--only=");
        } else if (arg.rfind("--cjk-text=", 0) == 0) {
            options.cjkTextPath = value("--cjk-text=");
        } else if (arg.rfind("--repetitions=", 0) == 0) {
            options.repetitions = std::max(1, std::atoi(value("--repetitions=").c_str()));
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    return options;
}

void Prepare(const Options& options) {
    cjkTextPath = options.cjkTextPath;
    Loaded& loaded = Modules();
    if (loaded.addin != nullptr) return;
    loaded.addin = std::make_unique<hostkit::AddinModule>();
    std::string error;
    if (!loaded.addin->Load(addin_module::DefaultPath(), &error)) Fail(error);
    loaded.convert = LoadConversion(loaded.addin->path());
    if (loaded.convert == nullptr)
        Fail("the stand-in conversion library is not beside " + loaded.addin->path());
    loaded.tmp = std::make_unique<hostkit::TempFolder>();
    if (!loaded.tmp->Create("qelaltf-bench", &error)) Fail(error);
    loaded.instance = Addin().CreateInstance(&hostServices, nullptr);
    if (loaded.instance == nullptr) Fail("add-in: CreateInstance answered null");

    // The empty document must open to an empty text, or the fixed-cost case measures a failure.
    PatternSource empty(kHeaderLength, Text::kSingleByte);
    DocumentState* state = AddinOpen(&empty);
    if (AddinReadAll(state, Text::kSingleByte) != 0) Fail("add-in: the empty document has text");
    AddinClose(state);
    if (!loaded.tmp->Files().empty()) Fail("add-in: files left in " + loaded.tmp->path());
}

std::vector<Case> AllCases(const Options& options) {
    std::vector<Case> cases;
    const std::function<void()> none;
    for (uint64_t mib : options.roadSizesMiB) {
        const uint64_t size = mib * kMiB;
        cases.push_back({"road/addin/" + SizeName(mib), size, 1, none,
                         [size] { return AddinRoad(size, Text::kSingleByte); }, none});
        cases.push_back({"road/naive/" + SizeName(mib), size, 1, none,
                         [size] { return FloorRoad(size, Text::kSingleByte, false, false); }, none});
        cases.push_back({"road/limit/" + SizeName(mib), size, 1, none,
                         [size] { return FloorRoad(size, Text::kSingleByte, false, true); }, none});
    }
    // The conversion that costs only its copy, so that the add-in's own share of the road shows.
    for (uint64_t mib : options.roadSizesMiB) {
        const uint64_t size = mib * kMiB;
        cases.push_back({"copyroad/addin/" + SizeName(mib), size, 1, none,
                         [size] { return AddinRoad(size, Text::kSingleByte, true); }, none});
        cases.push_back({"copyroad/naive/" + SizeName(mib), size, 1, none,
                         [size] { return FloorRoad(size, Text::kSingleByte, true, false); }, none});
        cases.push_back({"copyroad/limit/" + SizeName(mib), size, 1, none,
                         [size] { return FloorRoad(size, Text::kSingleByte, true, true); }, none});
    }

    std::vector<std::pair<Text, const char*>> texts = {{Text::kSingleByte, "single-byte"},
                                                       {Text::kCp932Lead, "cp932-lead"}};
    if (!options.cjkTextPath.empty()) texts.push_back({Text::kCjkSample, "cjk-real"});
    for (const auto& [text, name] : texts) {
        auto reader = std::make_shared<ReaderCase>();
        reader->text = text;
        cases.push_back({std::string("reader/addin/") + name, kReaderTextSize, 1,
                         [reader] { reader->OpenAddin(); }, [reader] { return reader->ReadAddin(); },
                         [reader] { reader->CloseAddin(); }});
    }
    for (const auto& [text, name, side] : {std::make_tuple(Text::kSingleByte, "single-byte", "naive"),
                                           std::make_tuple(Text::kSingleByte, "single-byte", "limit"),
                                           std::make_tuple(Text::kCjkSample, "cjk-real", "naive")}) {
        if (text == Text::kCjkSample && options.cjkTextPath.empty()) continue;
        auto floorReader = std::make_shared<ReaderCase>();
        floorReader->text = text;
        const bool limit = std::strcmp(side, "limit") == 0;
        cases.push_back(
            {std::string("reader/") + side + "/" + name, kReaderTextSize, 1,
             [floorReader] { floorReader->OpenFloor(); },
             [floorReader, limit] { return limit ? floorReader->ReadLimit() : floorReader->ReadNaive(); },
             [floorReader] { floorReader->CloseFloor(); }});
    }

    cases.push_back({"open/addin/empty-document", 0, 1, none,
                     [] {
                         AddinOpenClose();
                         return uint64_t{0};
                     },
                     none});
    cases.push_back({"open/naive/empty-document", 0, 1, none,
                     [] { return NaiveRoad(kHeaderLength, Text::kSingleByte) - kHeaderLength; }, none});
    cases.push_back({"open/naive/two-temp-files", 0, 1, none,
                     [] {
                         FloorTwoTempFiles();
                         return uint64_t{0};
                     },
                     none});

    for (uint64_t count : options.threads) {
        const int threads = static_cast<int>(count);
        const std::string shape = std::to_string(threads) + "x" + SizeName(kThreadDocumentSize / kMiB);
        cases.push_back({"threads/addin/" + shape, threads * kThreadDocumentSize, threads, none,
                         [threads] { return SideBySide(threads, &AddinPlainRoad); }, none});
        cases.push_back({"threads/naive/" + shape, threads * kThreadDocumentSize, threads, none,
                         [threads] { return SideBySide(threads, &NaiveRoad); }, none});
    }
    return cases;
}

namespace {

const Result* Find(const std::vector<Result>& results, const std::string& name) {
    for (const Result& r : results) {
        if (r.name == name) return &r;
    }
    return nullptr;
}

double MBps(const Result& r) {
    return static_cast<double>(r.bytes) / r.seconds / 1e6;
}

std::string Fixed(double value, int digits) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(digits) << value;
    return s.str();
}

}  // namespace

void Report(const std::vector<Result>& results, std::ostream& out, const std::string& dataPath) {
    out << "\nmedians; ratios are speeds (above 1: the add-in is faster), by wall clock [and by processor\n"
           "time]; MB = 10^6 bytes. naive: the naive floor; limit: 64 KiB writes and reads, one copy\n";
    std::ofstream data;
    if (!dataPath.empty()) {
        data.open(dataPath);
        data << "# MiB  addin_MBps  naive_MBps  limit_MBps  (wall clock, median)\n";
    }
    // The speed of `a` beside `b`, by wall clock and, when both were measured, processor time.
    auto ratio = [](const Result& a, const Result& b) {
        std::string text = Fixed(b.seconds / a.seconds, 3);
        if (a.cpuSeconds > 0 && b.cpuSeconds > 0) text += " [" + Fixed(b.cpuSeconds / a.cpuSeconds, 3) + "]";
        return text;
    };
    // Throughput beside throughput, for runs that move different amounts (by wall clock alone:
    // processor time adds up over threads).
    auto speedRatio = [](const Result& a, const Result& b) {
        auto scaled = [](const Result& r, double seconds) { return static_cast<double>(r.bytes) / seconds; };
        return Fixed(scaled(a, a.seconds) / scaled(b, b.seconds), 3);
    };

    for (const char* group : {"road/", "copyroad/"}) {
        for (const Result& r : results) {
            if (r.name.rfind(std::string(group) + "addin/", 0) != 0) continue;
            const std::string size = r.name.substr(r.name.rfind('/') + 1);
            const Result* naive = Find(results, std::string(group) + "naive/" + size);
            const Result* limit = Find(results, std::string(group) + "limit/" + size);
            if (naive == nullptr || limit == nullptr) continue;
            out << std::setw(9) << group << std::setw(6) << size << "  add-in " << std::setw(7)
                << Fixed(MBps(r), 1) << "  naive " << std::setw(7) << Fixed(MBps(*naive), 1) << "  limit "
                << std::setw(7) << Fixed(MBps(*limit), 1) << " MB/s   add-in/naive " << ratio(r, *naive)
                << "   add-in/limit " << ratio(r, *limit) << "\n";
            if (data.is_open() && std::string(group) == "road/") {
                data << r.bytes / kMiB << " " << MBps(r) << " " << MBps(*naive) << " " << MBps(*limit)
                     << "\n";
            }
        }
    }

    const Result* single = Find(results, "reader/addin/single-byte");
    if (single != nullptr) {
        for (const char* side : {"naive", "limit"}) {
            const Result* floor = Find(results, std::string("reader/") + side + "/single-byte");
            if (floor == nullptr) continue;
            out << "reader single-byte   add-in " << Fixed(MBps(*single), 1) << " MB/s   " << side << " "
                << Fixed(MBps(*floor), 1) << " MB/s   add-in/" << side << " " << ratio(*single, *floor)
                << "\n";
        }
        const Result* cjk = Find(results, "reader/addin/cjk-real");
        const Result* naiveCjk = Find(results, "reader/naive/cjk-real");
        if (cjk != nullptr && naiveCjk != nullptr) {
            out << "reader cjk-real      add-in " << Fixed(MBps(*cjk), 1) << " MB/s   naive "
                << Fixed(MBps(*naiveCjk), 1) << " MB/s   add-in/naive " << ratio(*cjk, *naiveCjk) << "\n";
        }
        for (const char* text : {"cjk-real", "cp932-lead"}) {
            const Result* other = Find(results, std::string("reader/addin/") + text);
            if (other == nullptr) continue;
            out << "reader " << std::setw(13) << std::left << text << std::right << " add-in "
                << Fixed(MBps(*other), 1) << " MB/s   single-byte " << Fixed(MBps(*single), 1) << " MB/s   "
                << text << "/single " << ratio(*other, *single) << "\n";
        }
    }

    const Result* open = Find(results, "open/addin/empty-document");
    for (const char* floorName : {"open/naive/two-temp-files", "open/naive/empty-document"}) {
        const Result* floor = Find(results, floorName);
        if (open == nullptr || floor == nullptr) continue;
        out << "open+close empty     add-in " << Fixed(open->seconds * 1e6, 1) << " us   naive "
            << (floorName + sizeof "open/naive/" - 1) << " " << Fixed(floor->seconds * 1e6, 1)
            << " us   add-in/naive " << ratio(*open, *floor) << "\n";
    }

    for (const Result& r : results) {
        if (r.name.rfind("threads/addin/", 0) != 0) continue;
        const std::string shape = r.name.substr(sizeof "threads/addin/" - 1);
        const Result* one = Find(results, "threads/addin/1x16MiB");
        const Result* naive = Find(results, "threads/naive/" + shape);
        out << "threads " << std::setw(7) << shape << "  add-in " << Fixed(MBps(r), 1) << " MB/s in all";
        if (one != nullptr) out << "   beside one thread " << speedRatio(r, *one);
        if (naive != nullptr) out << "   add-in/naive " << ratio(r, *naive);
        out << "\n";
    }
}

}  // namespace bench
