// Trace message formatting and composition, TraceLock, and the two trace exports for host text.
#include "TraceMessage.h"

#include <stdarg.h>
#include <string.h>

#include <new>
#include <string>
#include <string_view>

#include "AgentExports.h"
#include "CriticalSectionLock.h"
#include "ProcessTermination.h"
#include "TraceProvider.h"
#include "WideFormat.h"

namespace {

constexpr size_t kFirstCapacity = 4096;
constexpr int kAttempts = 4;
// Host texts up to this size, nearly all of them, are copied on the stack.
constexpr size_t kStackCopyBytes = 1024;
// Composed lines up to this many units, nearly all of them, are built on the stack: no allocation for a line,
// and none at process termination, when a thread that the exit ended may have held the heap's lock.
constexpr size_t kStackLineUnits = 1024;

// Valid from the module's initial data on, before any code runs; its critical section is initialised by the
// module's one static initialiser, below.
CriticalSectionLock TraceLock = {{}, 1};

void DeleteTraceLock() { DestroyCriticalSectionLock(&TraceLock); }

bool StartTraceLock() {
    InitializeCriticalSection(&TraceLock.section);
    atexit(DeleteTraceLock);
    return true;
}

[[maybe_unused]] const bool TraceLockStarted = StartTraceLock();

// Holds TraceLock for one composition and write, and leaves it on every path out.
// Both steps do nothing once the lock's teardown has run.
class TraceLockHold {
public:
    // At process termination the lock is not entered: no other thread is left to keep out, and one that the
    // exit ended may have held it.
    TraceLockHold() : entered_(!ProcessIsTerminating()) {
        if (entered_) EnterCriticalSectionLock(&TraceLock);
    }
    ~TraceLockHold() {
        if (entered_) LeaveCriticalSectionLock(&TraceLock);
    }
    TraceLockHold(const TraceLockHold&) = delete;
    TraceLockHold& operator=(const TraceLockHold&) = delete;

private:
    const bool entered_;
};

using WideString = std::basic_string<WCHAR>;
using WideStringView = std::basic_string_view<WCHAR>;

// A line composed into a buffer that its composer sized for it.
class LineBuilder {
public:
    explicit LineBuilder(WCHAR* units) : units_(units) {}
    void Append(WCHAR unit) { units_[length_++] = unit; }
    void Append(WideStringView text) {
        memcpy(units_ + length_, text.data(), text.size() * sizeof(WCHAR));
        length_ += text.size();
    }
    const WCHAR* Finish() {
        units_[length_] = 0;
        return units_;
    }

private:
    WCHAR* units_;
    size_t length_ = 0;
};

void AppendLine(LineBuilder& message, int line) {
    WCHAR digits[12];
    size_t count = 0;
    // Unsigned arithmetic, so the most negative line keeps all ten digits.
    unsigned int magnitude = line < 0 ? 0u - static_cast<unsigned int>(line) : static_cast<unsigned int>(line);
    do {
        digits[count++] = static_cast<WCHAR>(u'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    message.Append(static_cast<WCHAR>(u' '));
    message.Append(static_cast<WCHAR>(u':'));
    if (line < 0) message.Append(static_cast<WCHAR>(u'-'));
    while (count > 0) message.Append(digits[--count]);
}

void ComposeAndWrite(int level, LPCWSTR source, int line, const WCHAR* text) {
    TraceLockHold hold;
    WideStringView name(source != nullptr ? source : AGENT_TEXT(""), source != nullptr ? WideLength(source) : 0);
    WideStringView body(text, WideLength(text));
    // Brackets and blank, the text, then " :" with at most eleven characters of line, and the terminator.
    size_t capacity = name.size() + 3 + body.size() + 13 + 1;
    WCHAR onStack[kStackLineUnits];
    WideString onHeap;
    if (capacity > kStackLineUnits) onHeap.resize(capacity);
    LineBuilder message(capacity > kStackLineUnits ? &onHeap[0] : onStack);
    if (!name.empty()) {
        size_t dot = name.rfind(static_cast<WCHAR>(u'.'));
        if (dot != WideStringView::npos) name = name.substr(0, dot);
        message.Append(static_cast<WCHAR>(u'['));
        message.Append(name);
        message.Append(static_cast<WCHAR>(u']'));
        message.Append(static_cast<WCHAR>(u' '));
    }
    message.Append(body);
    if (line != 0) AppendLine(message, line);
    WriteTraceEvent(level, message.Finish());
}

void TraceHostText(int level, int line, int length, const void* text) {
    if (text == nullptr || length < 2) return;
    // The copy ends in a whole zero code unit even for an odd length, whose odd byte the first zero byte
    // completes into a unit of its own.
    size_t bytes = (static_cast<size_t>(length) + 1) / 2 * 2 + 2;
    alignas(WCHAR) BYTE onStack[kStackCopyBytes];
    BYTE* copy = bytes <= sizeof onStack ? onStack : new (std::nothrow) BYTE[bytes];
    if (copy == nullptr) return;
    // The text, then zeros to the end: the same bytes as a zero-filled buffer with the text copied in.
    memcpy(copy, text, static_cast<size_t>(length));
    memset(copy + length, 0, bytes - static_cast<size_t>(length));
    static const WCHAR kNoSource[] = {0};
    TraceMessage(level, kNoSource, line, AGENT_TEXT("%s"), reinterpret_cast<const WCHAR*>(copy));
    if (copy != onStack) delete[] copy;
}

}  // namespace

HRESULT TraceMessage(int level, LPCWSTR source, int line, LPCWSTR format, ...) {
    // The first attempt, which takes nearly every message, formats on this call's stack, so a trace from an
    // exception filter that interrupts this one formats in a buffer of its own. No buffer is zero-filled first:
    // the formatter writes every unit up to its terminator and the last unit, and nothing reads past the first
    // terminator, so the text handed on is what a zero-filled buffer would hold.
    WCHAR firstBuffer[kFirstCapacity];
    size_t capacity = kFirstCapacity;
    WCHAR* buffer = firstBuffer;
    HRESULT result = STRSAFE_E_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < kAttempts; ++attempt, capacity *= 2) {
        if (buffer == nullptr) {
            buffer = new (std::nothrow) WCHAR[capacity];
            if (buffer == nullptr) return E_OUTOFMEMORY;
        }
        va_list arguments;
        va_start(arguments, format);
        result = FormatWide(buffer, capacity, format, arguments);
        va_end(arguments);
        if (result == S_OK) break;
        if (buffer != firstBuffer) delete[] buffer;
        buffer = nullptr;
    }
    if (result != S_OK) return result;

    try {
        ComposeAndWrite(level, source, line, buffer);
    } catch (const std::bad_alloc&) {
        // The composed line could not be built; the message is dropped like one that does not fit.
        result = E_OUTOFMEMORY;
    }
    if (buffer != firstBuffer) delete[] buffer;
    return result;
}

void TraceOutput(int length, const void* text) { TraceHostText(TRACE_LEVEL_INFORMATION, 23, length, text); }

void TraceOutputCritical(int length, const void* text) { TraceHostText(TRACE_LEVEL_CRITICAL, 40, length, text); }
