#pragma once

#include <QString>
#include <cstdio>
#include <mutex>

// A one-line progress bar on a terminal; silent anywhere else.
class Progress final {
public:
    Progress(std::FILE* stream, int total);
    ~Progress();

    void show(int done, const QString& current);
    // Prints a message on a line of its own, above the bar. From any thread.
    void message(const QString& text);
    // Ends the bar with a last line, on a terminal only.
    void finish(const QString& text);

private:
    void clear();

    std::FILE* stream_;
    int total_;
    bool terminal_;
    bool drawn_ = false;
    QString line_; // the bar as last drawn, drawn again under a message
    std::mutex mutex_;
};
