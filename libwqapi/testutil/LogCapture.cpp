/*
 * Keeps logged lines in memory so that tests can query them. Constructing a LogCapture makes a
 * Printer around a CaptureObj the default one; each dprintfx() call on that object appends to a
 * State, which the query methods read under the same mutex. Destruction sets the default printer
 * to null.
 */
#include "LogCapture.h"

#include <condition_variable>
#include <mutex>

#include "log/Printer.h"

struct LogCapture::State {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
};

namespace {

class CaptureObj : public PrinterObj {
public:
    explicit CaptureObj(std::shared_ptr<LogCapture::State> s) : s_(std::move(s)) {}
    int open(char*) override { return 0; }
    int dprintfx(String* text) override {
        int n = static_cast<int>(text->length());
        {
            std::lock_guard<std::mutex> g(s_->m);
            s_->lines.emplace_back(text->c_str());
            s_->cv.notify_all();
        }
        // The text is freed here once copied, so its length is taken beforehand for the return
        // value.
        delete text;
        return n;
    }
    int dcopy(char*) override { return -1; }
    const char* getName() override { return "capture"; }

private:
    // Shared ownership keeps the state valid while this object lives, even after the LogCapture is
    // gone.
    std::shared_ptr<LogCapture::State> s_;
};

}  // namespace

LogCapture::LogCapture(uint64_t flags) : state_(std::make_shared<State>()) {
    // D_ALWAYS is added even when the caller's flags leave it out.
    Printer::setDefPrinter(new Printer(new CaptureObj(state_), flags | D_ALWAYS));
}

LogCapture::~LogCapture() {
    Printer::setDefPrinter(nullptr);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> g(state_->m);
    return state_->lines;
}

int LogCapture::count(const std::string& text) const {
    std::lock_guard<std::mutex> g(state_->m);
    int n = 0;
    for (const auto& l : state_->lines)
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

int LogCapture::index_of(const std::string& text) const {
    std::lock_guard<std::mutex> g(state_->m);
    for (size_t i = 0; i < state_->lines.size(); ++i)
        if (state_->lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

bool LogCapture::wait_for(const std::string& text, int timeout_ms) const {
    std::unique_lock<std::mutex> lk(state_->m);
    // The predicate runs before any sleep, so a line already recorded returns true at once; one
    // removed by clear() no longer counts.
    return state_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
        for (const auto& l : state_->lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    });
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> g(state_->m);
    state_->lines.clear();
}
