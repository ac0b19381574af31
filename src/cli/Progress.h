#pragma once

#include <QString>
#include <cstdio>

// A one-line progress bar on a terminal; silent anywhere else.
class Progress final {
public:
    Progress(std::FILE* stream, int total);
    ~Progress();

    void show(int done, const QString& current);
    // Prints a message on a line of its own, above the bar.
    void message(const QString& text);

private:
    void clear();

    std::FILE* stream_;
    int total_;
    bool terminal_;
    bool drawn_ = false;
};
