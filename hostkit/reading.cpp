#include "reading.h"

#include "module_loader.h"

namespace hostkit {

std::string Plural(int64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string Described(const ReadCall& call) {
    std::string text = "answered " + std::to_string(call.answer) + " with length ";
    text += call.lengthUntouched() ? std::string("as it was") : std::to_string(call.chunk.length);
    text += call.dataUntouched()         ? ", data as it was"
            : call.chunk.data == nullptr ? ", data null"
                                         : ", data set";
    return text;
}

namespace {

static_assert(kUnknownReason == AddinModule::kNoLastError, "a module that keeps no last error");

// The rules of a chunk (an answer of 1 with a length other than 0), numbered `which`.
void JudgeChunk(const ReadCall& call, size_t which, const ReadOptions& options,
                std::vector<std::string>* broken) {
    const std::string chunk = "chunk " + std::to_string(which);
    const int32_t length = call.chunk.length;
    if (length < 0)
        return broken->push_back("ReadText answered 1 with a chunk length of " + std::to_string(length));
    if (call.chunk.data == nullptr)
        return broken->push_back(chunk + " has " + Plural(length, "byte", "bytes") + " but no data");
    if (call.dataUntouched())
        return broken->push_back(chunk + " has " + Plural(length, "byte", "bytes") +
                                 " but its data is as the host left it");
    if (length > ADDIN_MAX_CHUNK) {
        broken->push_back(chunk + " is " + std::to_string(length) + " bytes, over the " +
                          std::to_string(ADDIN_MAX_CHUNK) + " a chunk may hold");
    }
    if (options.blocks == nullptr) return;
    if (!options.blocks->IsLive(call.chunk.data))
        return broken->push_back(chunk + " is not in a block from the host's Allocate");
    const std::vector<void*> taken = options.blocks->TakenInCall();
    const uint32_t size = options.blocks->SizeOf(call.chunk.data);
    if (taken.size() != 1 || taken[0] != call.chunk.data) {
        broken->push_back(chunk + " was not handed over as the one block taken in its call (" +
                          Plural(taken.size(), "block", "blocks") + " taken)");
    } else if (size != static_cast<uint32_t>(length)) {
        broken->push_back(chunk + " of " + Plural(length, "byte", "bytes") + " came in a block of " +
                          std::to_string(size));
    }
}

// Whether the call took a block from the host's allocator and kept it.
bool KeptABlock(const ReadOptions& options) {
    if (options.blocks == nullptr) return false;
    for (void* block : options.blocks->TakenInCall()) {
        if (options.blocks->IsLive(block)) return true;
    }
    return false;
}

// The rules of the call's kind; sets the kind, kBroken where a rule is broken.
void Judge(ReadCall* call, size_t chunksBefore, const ReadOptions& options,
           std::vector<std::string>* broken) {
    const size_t before = broken->size();
    const bool tookBlock = KeptABlock(options);
    if (call->answer == 1 && call->chunk.length == 0) {
        call->kind = ReadCall::kEnd;
        if (!call->dataUntouched()) broken->push_back("ReadText ended the text and wrote the chunk's data");
        if (tookBlock) broken->push_back("ReadText took a block for the empty chunk that ends the text");
    } else if (call->answer == 1) {
        call->kind = ReadCall::kChunk;
        JudgeChunk(*call, chunksBefore + 1, options, broken);
    } else if (call->answer == 0) {
        call->kind = ReadCall::kFailure;
        if (!call->lengthUntouched() || !(call->dataUntouched() || call->chunk.data == nullptr)) {
            broken->push_back(
                "ReadText " + Described(*call) +
                ": a failure leaves the chunk as it was, or its data null where Allocate failed");
        }
        const bool cleared = options.setLastError != nullptr && call->reason == kNoReason;
        if (call->reason == 0 || cleared) broken->push_back("ReadText answered 0 and left no reason");
        if (tookBlock) broken->push_back("ReadText answered 0 and kept a block it took");
    } else {
        broken->push_back("ReadText answered " + std::to_string(call->answer) + ", not 1 or 0");
    }
    if (broken->size() != before) call->kind = ReadCall::kBroken;
}

// The call after a failure ends the text; where no chunk came (a document without text), it may
// fail again with the same reason.
void JudgeAfterFailure(const ReadCall& failure, const ReadCall& next, size_t chunks,
                       std::vector<std::string>* problems) {
    if (next.kind == ReadCall::kEnd) return;
    if (chunks == 0 && next.kind == ReadCall::kFailure && next.reason == failure.reason) return;
    problems->push_back("after ReadText failed, the next call " + Described(next) + "; it must end the text" +
                        (chunks == 0 ? ", or fail again with the same reason" : ""));
}

// The block of a call that answered 1 and was not taken, for the caller to give back.
void* BlockOf(const ReadCall& call) {
    const bool block =
        call.answer == 1 && call.chunk.length > 0 && call.chunk.data != nullptr && !call.dataUntouched();
    return block ? call.chunk.data : nullptr;
}

}  // namespace

ReadResult ReadToEnd(const AddinInterface& addin, HostServices* instance, DocumentState* state,
                     const ReadOptions& options, const std::function<bool(const TextChunk&)>& take) {
    static const LeadBytes kNoLeadBytes{};
    ReadResult result;
    CharacterWalk walk(options.lead != nullptr ? *options.lead : kNoLeadBytes);
    const auto finish = [&](ReadEnd end, const ReadCall& last) {
        result.end = end;
        result.last = last;
        if (result.splits != 0) {
            result.problems.push_back(
                Plural(result.splits, "double-byte character was", "double-byte characters were") +
                " split between two chunks");
        }
        return result;
    };
    bool failedBefore = false;
    ReadCall failure;
    while (result.calls < options.maxCalls) {
        ReadCall call;
        if (options.setLastError) options.setLastError(kNoReason);
        if (options.blocks != nullptr) options.blocks->StartCall();
        if (options.beforeCall) options.beforeCall();
        call.answer = addin.ReadText(instance, state, &call.chunk);
        if (call.answer != 1 && options.lastError) call.reason = options.lastError();
        ++result.calls;
        if (options.afterCall) options.afterCall(call);
        Judge(&call, result.chunks, options, &result.problems);

        if (failedBefore) {
            JudgeAfterFailure(failure, call, result.chunks, &result.problems);
            result.untaken = BlockOf(call);
            return finish(ReadEnd::kFailed, failure);
        }
        switch (call.kind) {
            case ReadCall::kBroken: result.untaken = BlockOf(call); return finish(ReadEnd::kBroken, call);
            case ReadCall::kEnd: return finish(ReadEnd::kEnd, call);
            case ReadCall::kFailure:
                if (!options.callAfterFailure) return finish(ReadEnd::kFailed, call);
                failedBefore = true;
                failure = call;
                break;
            case ReadCall::kChunk:
                if (options.lead != nullptr) {
                    if (walk.inCharacter()) ++result.splits;
                    walk.Walk(call.chunk.data, static_cast<size_t>(call.chunk.length));
                }
                ++result.chunks;
                result.bytes += static_cast<uint64_t>(call.chunk.length);
                if (!take(call.chunk)) return finish(ReadEnd::kStopped, call);
                break;
        }
    }
    if (failedBefore) return finish(ReadEnd::kFailed, failure);
    result.problems.push_back("the text did not end within " +
                              Plural(result.calls, "ReadText call", "ReadText calls"));
    return finish(ReadEnd::kEndless, ReadCall());
}

ReadResult ReadToEnd(const AddinInterface& addin, HostServices* instance, DocumentState* state,
                     const std::function<bool(const TextChunk&)>& take) {
    return ReadToEnd(addin, instance, state, ReadOptions(), take);
}

}  // namespace hostkit
