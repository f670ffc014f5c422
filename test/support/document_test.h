// The fixture of the conversion and text suites, module and seam alike: a document opened from a
// source, its text read in chunks to the end as a host reads it, and the chunks put together.
#ifndef QELALTF_TEST_DOCUMENT_TEST_H
#define QELALTF_TEST_DOCUMENT_TEST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "addin_reason.h"
#include "addin_test.h"
#include "documents.h"
#include "extract/contract.h"
#include "reading.h"
#include "text.h"

using hostkit::kChunkRead;

// The text file beside a reserved temporary name ("txtXXXX.tmp"): the same name with the text's
// extension.
inline std::string TextFileBeside(const std::string& reserved) {
    return reserved.substr(0, reserved.size() - contract::kExtensionLength) + contract::kTextExtension;
}

class DocumentTest : public AddinTest {
protected:
    DocumentState* Open(hostkit::ScriptedSource& source) {
        return addin().OpenDocument(instance, source.source(), nullptr, nullptr);
    }

    // Reads chunks until the end of the text, as a host does, each call held to the rules of the
    // host kit's reading, giving each block back to the host's allocator. A failed call, or one
    // that breaks a rule, ends the reading with a test failure.
    std::vector<std::string> ReadChunks(DocumentState* state) {
        std::vector<std::string> chunks;
        hostkit::ReadOptions options;
        options.lastError = TestedLastError;
        options.setLastError = SetTestedLastError;
        options.blocks = &host;
        const hostkit::ReadResult read =
            hostkit::ReadToEnd(addin(), instance, state, options, [&](const TextChunk& chunk) {
                chunks.emplace_back(static_cast<const char*>(chunk.data), static_cast<size_t>(chunk.length));
                host.ReleaseOwned(chunk.data);
                return true;
            });
        if (read.end == hostkit::ReadEnd::kFailed) {
            ADD_FAILURE() << "ReadText failed after " << chunks.size()
                          << " chunks: " << hostkit::ReasonName(read.last.reason);
        }
        for (const std::string& problem : read.problems) ADD_FAILURE() << problem;
        if (read.untaken != nullptr) host.ReleaseOwned(read.untaken);
        return chunks;
    }

    // Opens a document whose text is `payload`, reads all its text and closes it.
    std::vector<std::string> TextOf(const std::string& payload) {
        hostkit::ScriptedSource source(documents::Make(payload));
        DocumentState* state = Open(source);
        if (state == nullptr) {
            ADD_FAILURE() << "the document did not open";
            return {};
        }
        std::vector<std::string> chunks = ReadChunks(state);
        EXPECT_EQ(addin().CloseDocument(instance, state), 1);
        return chunks;
    }
};

inline std::string Joined(const std::vector<std::string>& chunks) {
    std::string text;
    for (const std::string& chunk : chunks) text += chunk;
    return text;
}

inline std::vector<int32_t> LengthsOf(const std::vector<std::string>& chunks) {
    std::vector<int32_t> lengths;
    for (const std::string& chunk : chunks) lengths.push_back(static_cast<int32_t>(chunk.size()));
    return lengths;
}

#endif
