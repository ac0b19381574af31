/*
 * Turns the argument list into a ParsedCommandLine and builds the help and version texts.
 * parseCommandLine() walks the arguments once from left to right: findOption() looks a spelling up
 * in the table, the table row says whether a value belongs to it, and a chain of comparisons on
 * the long name checks and stores that value. The first mistake ends the walk with a usage error,
 * and a repeated option keeps its last value. Nothing is printed or read from disk here; the
 * caller acts on the returned action. A new option needs a table row, a branch in the chain and
 * its lines in the help text.
 */
#include "CutOptions.h"

#include "Compositor.h"

#include <QRegularExpression>

namespace {

// One row of the option table. The long name is also the key that the branches in
// parseCommandLine() compare with, whichever spelling was typed.
struct Option {
    QString shortName; // without the dash, may be empty
    QString longName;  // without the dashes
    bool takesValue;
};

// A row without a matching branch in parseCommandLine() would be accepted and then silently
// ignored.
const QList<Option>& allOptions() {
    // Static, because findOption() hands out pointers into this list and the parser keeps
    // references to its strings.
    static const QList<Option> options{
        {"o", "output", true},  {"", "feather", true},     {"", "background", true},
        {"", "subject", true},  {"", "max-side", true},    {"", "info", false},
        {"", "labels", false},  {"f", "force", false},     {"", "engine", true},
        {"", "readings", true}, {"r", "recursive", false}, {"v", "verbose", false},
        {"h", "help", false},   {"", "version", false},
    };
    return options;
}

const Option* findOption(const QString& argument) {
    for (const Option& option : allOptions()) {
        // The whole argument must match, so short options cannot be bundled or carry their value:
        // "-rv" and "-oDIR" are both unknown. The check for an empty short name keeps a bare "-"
        // from matching the rows that have none.
        if ((argument.startsWith("--") && argument.mid(2) == option.longName) ||
            (!option.shortName.isEmpty() && argument == "-" + option.shortName))
            return &option;
    }
    return nullptr;
}

// Starts from a fresh result, so options read before the mistake are dropped and only the message
// is carried.
ParsedCommandLine usageError(const QString& text) {
    ParsedCommandLine parsed;
    parsed.action = ParsedCommandLine::usageError;
    parsed.error = text;
    return parsed;
}

std::optional<double> parseNumber(const QString& text) {
    bool ok = false;
    const double value = text.toDouble(&ok);
    return ok && std::isfinite(value) ? std::optional(value) : std::nullopt;
}

// toLongLong() alone would accept "+5" or " 5", so the text must also be digits throughout. Zero
// gives nullopt, and so does a number too large for 64 bits, for which ok is false.
std::optional<qint64> parsePositive(const QString& text) {
    static const QRegularExpression digits("^[0-9]+$");
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok && digits.match(text).hasMatch() && value > 0 ? std::optional(value) : std::nullopt;
}

} // namespace

// The two layers of optional say different things: the outer tells whether the text was
// understood, the inner whether there is a colour. "clear" therefore returns a filled outer
// holding an empty inner. The names are matched in lower case only, while hex digits may be in
// either case.
std::optional<std::optional<QColor>> parseBackground(const QString& text) {
    if (text == "clear")
        return std::optional<QColor>();
    if (text == "white")
        return std::optional<QColor>(QColor(Qt::white));
    if (text == "black")
        return std::optional<QColor>(QColor(Qt::black));
    // Six digits, or eight with alpha; shorter forms such as "#fff" are refused.
    static const QRegularExpression hex("^#([0-9A-Fa-f]{6})([0-9A-Fa-f]{2})?$");
    const QRegularExpressionMatch match = hex.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    // QColor would read eight digits as #AARRGGBB, with alpha first, so it gets only the six
    // colour digits and the alpha is set apart. "#FF000080" becomes red with alpha 128; without
    // the last two digits the colour stays opaque.
    QColor color(QStringLiteral("#") + match.captured(1));
    if (match.hasCaptured(2))
        color.setAlpha(match.captured(2).toInt(nullptr, 16));
    return std::optional<QColor>(color);
}

ParsedCommandLine parseCommandLine(const QStringList& arguments) {
    ParsedCommandLine parsed;
    CutOptions& options = parsed.options;
    bool onlyInputs = false;
    // Starts at 1 because the first argument is the program's own name.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        QString argument = arguments[i];
        // A lone "-" counts as an input, as does an empty argument. After "--" everything does, so
        // a file called "-x.png" can still be named.
        if (onlyInputs || argument == "-" || !argument.startsWith("-")) {
            options.inputs << argument;
            // Added together with the input, so that both lists keep the same length and order.
            options.inputArguments << int(i);
            continue;
        }
        if (argument == "--") {
            onlyInputs = true;
            continue;
        }
        QString value;
        bool hasInlineValue = false;
        // Only long options take a value after "=", and only the first "=" splits: "--output=a=b"
        // gives the value "a=b". The flag is needed because "--output=" has an inline value that
        // is empty, and must not take the next argument instead.
        if (argument.startsWith("--") && argument.contains('=')) {
            value = argument.section('=', 1);
            argument = argument.section('=', 0, 0);
            hasInlineValue = true;
        }
        const Option* option = findOption(argument);
        if (!option)
            return usageError(QStringLiteral("unknown option '%1'").arg(arguments[i]));
        if (option->takesValue && !hasInlineValue) {
            // The next argument is taken as the value whatever it looks like, so "-o -f" names a
            // folder "-f", and "--feather -1" fails on its range rather than as an unknown option.
            if (++i >= arguments.size())
                return usageError(QStringLiteral("option '%1' needs a value").arg(argument));
            value = arguments[i];
        } else if (!option->takesValue && hasInlineValue) {
            return usageError(QStringLiteral("option '%1' takes no value").arg(argument));
        }

        const QString& name = option->longName;
        // Help and version return at once, so what follows them is not checked and no input is
        // needed. A mistake before them still wins: "--bogus --help" is a usage error.
        if (name == "help") {
            parsed.action = ParsedCommandLine::help;
            return parsed;
        }
        if (name == "version") {
            parsed.action = ParsedCommandLine::version;
            return parsed;
        }
        if (name == "output") {
            options.outputDir = value;
        } else if (name == "feather") {
            const std::optional<double> feather = parseNumber(value);
            // Both ends are allowed. The message and the help text spell the upper limit out as
            // 20, so a change to kMaxFeather must reach them too.
            if (!feather || *feather < 0 || *feather > Compositor::kMaxFeather)
                return usageError(
                    QStringLiteral("invalid feather '%1' (expected 0 to 20)").arg(value));
            options.feather = *feather;
        } else if (name == "background") {
            const auto background = parseBackground(value);
            if (!background)
                return usageError(QStringLiteral("invalid background '%1' (expected clear, white, "
                                                 "black, #RRGGBB or #RRGGBBAA)")
                                      .arg(value));
            // Only the outer layer is removed, so "clear" stores nullopt and undoes a colour given
            // earlier on the line.
            options.background = *background;
        } else if (name == "subject") {
            // Only the lower limit can be checked here, as no image has been analysed yet to tell
            // how many subjects there are.
            const std::optional<qint64> subject = parsePositive(value);
            if (!subject)
                return usageError(
                    QStringLiteral("invalid subject '%1' (expected 1 or more)").arg(value));
            options.subject = subject;
        } else if (name == "max-side") {
            const std::optional<qint64> side = parsePositive(value);
            // parsePositive() has already refused 0, so the accepted range is 1 to 65535.
            if (!side || *side > 65535)
                return usageError(QStringLiteral("invalid max-side '%1'").arg(value));
            options.maxSide = double(*side);
        } else if (name == "info") {
            options.info = true;
        } else if (name == "labels") {
            options.labels = true;
        } else if (name == "force") {
            options.force = true;
        } else if (name == "recursive") {
            options.recursive = true;
        } else if (name == "verbose") {
            options.verbose = true;
        } else if (name == "readings") {
            // Compared as text, so "02" is refused too and toInt() below cannot fail.
            if (value != "1" && value != "2")
                return usageError(
                    QStringLiteral("invalid readings '%1' (expected 1 or 2)").arg(value));
            options.readings = value.toInt();
        } else if (name == "engine") {
            const auto engine = ForwardEngine::fromName(value);
            if (!engine)
                return usageError(
                    QStringLiteral("invalid engine '%1' (expected opencv, fp32 or bf16)")
                        .arg(value));
            options.engine = engine;
        }
    }
    // Checked after the whole walk, since inputs may stand before, between or after the options.
    if (options.inputs.isEmpty())
        return usageError(QStringLiteral("no input images"));
    return parsed;
}

// The arg() calls at the end fill %1, %2 and %3 in that order, so a new marker needs its call in
// the matching place. A literal percent sign followed by a digit would be taken for a marker as
// well. The decode limit is cut to whole seconds: 1500 ms would show as 1.
QString helpText() {
    return QStringLiteral(
               "Usage: parvel-cut [OPTION]... IMAGE...\n"
               "Remove the background from each IMAGE, entirely on this machine, and write\n"
               "the cutout as NAME.cutout.png beside it, NAME being the image's file name\n"
               "without its extension. A folder given as IMAGE stands for the images in it\n"
               "(with -r, in its subfolders too); cutouts and label maps already in it are\n"
               "left out.\n"
               "\n"
               "  -o, --output=DIR        write outputs into DIR (default: beside each input)\n"
               "      --feather=F         soften the edge, 0 (hard) to 20 (default 0)\n"
               "      --background=B      clear, white, black, #RRGGBB or #RRGGBBAA\n"
               "                          (default clear)\n"
               "      --subject=N         keep only subject N, numbered largest first as\n"
               "                          --info lists them (default: every subject)\n"
               "      --max-side=PX       scale images down to at most PX pixels on their\n"
               "                          longest side (default %1)\n"
               "      --info              print one JSON line per input: its size, the\n"
               "                          subjects found, how far the two readings agree\n"
               "                          and the outputs written; without -o nothing is\n"
               "                          written\n"
               "      --labels            also write NAME.labels.png, the subject label\n"
               "                          of every pixel (palette index = label)\n"
               "  -f, --force             overwrite existing outputs\n"
               "  -r, --recursive         look for images in the subfolders of a folder too,\n"
               "                          following a link to a folder once at most\n"
               "      --engine=E          run the model with opencv, fp32 or bf16 (default:\n"
               "                          $PARVEL_ENGINE, else bf16 where the processor\n"
               "                          has it and fp32 elsewhere)\n"
               "      --readings=N        2 reads the image and its mirror image and\n"
               "                          combines the two; 1 reads the image alone,\n"
               "                          about twice as fast (default 2)\n"
               "  -v, --verbose           show what the image libraries say, such as\n"
               "                          warnings about a file's colour profile\n"
               "  -h, --help              display this help and exit\n"
               "      --version           output version information and exit\n"
               "\n"
               "An IMAGE is PNG, JPEG, WebP, GIF (its first frame), BMP, TIFF (its first\n"
               "page), HEIC, AVIF, JPEG XL or SVG (one that names no file or URL outside\n"
               "itself), of at most %2 megapixels; a decode that takes longer than %3 s is\n"
               "given up. Images given are never overwritten. Every output is checked\n"
               "before the first image is analysed: one that exists (without --force) or a\n"
               "folder that cannot be written into is reported at once, and that image is\n"
               "skipped. An image that cannot be read, or in which no subject is found, is\n"
               "reported on standard error and the others go on. When standard error is a\n"
               "terminal, a progress bar is shown on it and a last line counts the images\n"
               "written and those that failed.\n"
               "\n"
               "Exit status:\n"
               " 0  every image was cut out\n"
               " 1  some images failed\n"
               " 2  the command line was wrong\n"
               "\n"
               "Examples:\n"
               "  parvel-cut photo.jpg                       writes photo.cutout.png\n"
               "  parvel-cut -o cutouts --background=white shop/*.jpg\n"
               "  parvel-cut -r -o cutouts photos/           every image under photos/\n"
               "  parvel-cut --info group.png                describes it, writes nothing\n"
               "  parvel-cut --info --subject=2 -o out group.png\n")
        .arg(Compositor::kMaxSide)
        .arg(Compositor::kMaxDecodedPixels / 1'000'000)
        .arg(std::chrono::duration_cast<std::chrono::seconds>(Compositor::kDecodeBudget).count());
}

QString versionText() {
    // PARVEL_VERSION must expand to a string literal, because it is joined to its neighbours at
    // compile time.
    return QStringLiteral("parvel-cut " PARVEL_VERSION "\n"
                          "License GPL-3.0-or-later: <https://gnu.org/licenses/gpl.html>.\n"
                          "This is free software: you are free to change and redistribute it.\n");
}
