/*
 * Keeps a list of items with their stretch factors and lays them out in as many lines as the width
 * calls for. One function does both the line breaking and the placing; it runs without an output
 * list to measure the height for a width, and with one to set the geometry, so the two cannot
 * disagree. It first divides the items into lines, then settles the widths, the height and the
 * positions of each line in turn. Changes to the list invalidate the layout.
 */
#include "WrapLayout.h"

#include <QStyle>
#include <QWidget>
#include <algorithm>

WrapLayout::WrapLayout(QWidget* parent)
    : QLayout(parent) {}

// The layout owns its items, and takeAt() hands them over one by one until it returns null.
// Deleting a widget's item leaves the widget itself to its parent.
WrapLayout::~WrapLayout() {
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void WrapLayout::addWidget(QWidget* widget, int stretch) {
    addChildWidget(widget);
    entries_.append({new QWidgetItem(widget), stretch});
    invalidate();
}

void WrapLayout::addStretch(int stretch) {
    entries_.append({new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum), stretch});
    invalidate();
}

// Items added through the plain QLayout interface arrive here and get no stretch.
void WrapLayout::addItem(QLayoutItem* item) {
    entries_.append({item, 0});
    invalidate();
}

int WrapLayout::count() const {
    return int(entries_.size());
}

QLayoutItem* WrapLayout::itemAt(int index) const {
    return index >= 0 && index < entries_.size() ? entries_.at(index).item : nullptr;
}

QLayoutItem* WrapLayout::takeAt(int index) {
    if (index < 0 || index >= entries_.size())
        return nullptr;
    QLayoutItem* item = entries_.takeAt(index).item;
    invalidate();
    return item;
}

Qt::Orientations WrapLayout::expandingDirections() const {
    // It takes the whole width it is offered, to have lines to wrap in.
    return Qt::Horizontal;
}

int WrapLayout::styleSpacing(Qt::Orientation orientation) const {
    const QWidget* widget = parentWidget();
    if (!widget)
        return 0;
    const int metric = widget->style()->pixelMetric(orientation == Qt::Horizontal
                                                        ? QStyle::PM_LayoutHorizontalSpacing
                                                        : QStyle::PM_LayoutVerticalSpacing,
                                                    nullptr, widget);
    // A negative metric means that the style has no uniform spacing and decides by control type.
    return metric >= 0
               ? metric
               : widget->style()->layoutSpacing(QSizePolicy::DefaultType, QSizePolicy::DefaultType,
                                                orientation, nullptr, widget);
}

int WrapLayout::horizontalSpacing() const {
    return spacing() >= 0 ? spacing() : styleSpacing(Qt::Horizontal);
}

// Does not look at spacing(), so setSpacing() changes only the gaps within a line.
int WrapLayout::verticalSpacing() const {
    return styleSpacing(Qt::Vertical);
}

QSize WrapLayout::sizeHint() const {
    // All in one line.
    int width = 0, height = 0, shown = 0;
    for (const Entry& entry : entries_) {
        // Hidden widgets and spacers count as empty, so they add neither width nor a gap.
        if (entry.item->isEmpty())
            continue;
        const QSize hint = entry.item->sizeHint();
        width += hint.width() + (shown++ > 0 ? horizontalSpacing() : 0);
        height = std::max(height, hint.height());
    }
    const QMargins margins = contentsMargins();
    return QSize(width, height).grownBy(margins);
}

QSize WrapLayout::minimumSize() const {
    // One item a line.
    QSize least;
    for (const Entry& entry : entries_)
        if (!entry.item->isEmpty())
            least = least.expandedTo(entry.item->minimumSize());
    // The height covers only the tallest single item; what the wrapped lines need comes from
    // heightForWidth().
    return least.grownBy(contentsMargins());
}

int WrapLayout::heightForWidth(int width) const {
    const QMargins margins = contentsMargins();
    // The rectangle's height of 0 keeps the single-line rule in arrange() from enlarging the
    // result.
    return arrange(QRect(0, 0, width, 0).marginsRemoved(margins), nullptr) + margins.top() +
           margins.bottom();
}

void WrapLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    QList<Placed> placed;
    arrange(rect.marginsRemoved(contentsMargins()), &placed);
    const Qt::LayoutDirection direction =
        parentWidget() ? parentWidget()->layoutDirection() : Qt::LeftToRight;
    // arrange() works from left to right, and this mirrors it for a right-to-left interface: in a
    // rectangle from 0 to 200, an item at 10 with width 50 moves to 140.
    for (const Placed& item : placed)
        item.item->setGeometry(QStyle::visualRect(direction, rect, item.geometry));
}

int WrapLayout::arrange(const QRect& rect, QList<Placed>* placed) const {
    struct Cell {
        const Entry* entry;
        int least, wanted; // widths
    };
    // Items that can only be as wide as they want break the line by that width; those that
    // stretch, by the least they can be.
    QList<QList<Cell>> lines(1);
    int taken = 0;
    const int spacing = horizontalSpacing();
    for (const Entry& entry : entries_) {
        const bool space = entry.item->spacerItem() != nullptr;
        if (entry.item->isEmpty() && !space)
            continue;
        const int wanted = space ? 0 : entry.item->sizeHint().width();
        const int least = space ? 0 : std::min(wanted, entry.item->minimumSize().width());
        const int needs = entry.stretch > 0 ? least : wanted;
        const bool spaced =
            !space && std::any_of(lines.last().cbegin(), lines.last().cend(),
                                  [](const Cell& cell) { return !cell.entry->item->spacerItem(); });
        // With 200 pixels and a spacing of 6, fixed items of 90 and 90 take 186; a third of 40
        // would need 232, so it starts a new line. The first item of a line never breaks it,
        // however wide it is.
        if (spaced && taken + spacing + needs > rect.width()) {
            // A space just before the break goes with the item after it: a trailing item
            // that wraps stays at the trailing edge.
            QList<Cell> next;
            // Ends at the latest at the item that made `spaced` true, so the line left behind is
            // never empty.
            while (lines.last().last().entry->item->spacerItem())
                next.prepend(lines.last().takeLast());
            lines.append(next);
            taken = 0;
        } else if (spaced) {
            taken += spacing;
        }
        lines.last().append({&entry, least, wanted});
        taken += needs;
    }

    int y = rect.top();
    bool firstLine = true;
    for (const QList<Cell>& line : lines) {
        QList<int> widths;
        int total = 0, shown = 0, stretch = 0;
        for (const Cell& cell : line) {
            widths << cell.wanted;
            const bool space = cell.entry->item->spacerItem() != nullptr;
            total += cell.wanted + (!space && shown++ > 0 ? spacing : 0);
            stretch += cell.entry->stretch;
        }
        // A line of spaces alone takes no height and no vertical gap.
        if (shown == 0)
            continue;
        // Too wide: the stretching items give up their width down to the least they take.
        int over = total - rect.width();
        for (int i = 0; i < line.size() && over > 0; ++i) {
            if (line[i].entry->stretch <= 0)
                continue;
            const int give = std::min(over, line[i].wanted - line[i].least);
            widths[i] -= give;
            over -= give;
        }
        int left = std::max(0, rect.width() - total);
        int x = rect.left();
        if (stretch > 0) {
            int shares = stretch;
            for (int i = 0; i < line.size(); ++i) {
                // Each share is cut from what remains, by the stretch that remains, so the last
                // one takes up the rounding: 10 pixels over stretches 1, 1 and 1 become 3, 3 and
                // 4. Behind the last stretching item `shares` is 0, hence the test before
                // dividing.
                const int share = shares > 0 ? left * line[i].entry->stretch / shares : 0;
                widths[i] += share;
                left -= share;
                shares -= line[i].entry->stretch;
            }
        } else if (lineAlignment_ & Qt::AlignHCenter) {
            x += left / 2;
        } else if (lineAlignment_ & (Qt::AlignRight | Qt::AlignTrailing)) {
            x += left;
        }
        int height = 0;
        for (int i = 0; i < line.size(); ++i) {
            QLayoutItem* item = line[i].entry->item;
            if (item->spacerItem())
                continue;
            // Heights are asked for only once the widths are settled, as wrapped text grows taller
            // when narrowed. An item too wide for the whole rectangle is cut to it, here and again
            // when placed, so that its height and geometry match.
            const int width = std::min(widths[i], rect.width());
            height = std::max(height, item->hasHeightForWidth() ? item->heightForWidth(width)
                                                                : item->sizeHint().height());
        }
        if (!firstLine)
            y += verticalSpacing();
        // A single line fills the height it is given, as a box's row would.
        if (lines.size() == 1)
            height = std::max(height, rect.height());
        bool spaced = false;
        for (int i = 0; i < line.size(); ++i) {
            QLayoutItem* item = line[i].entry->item;
            if (item->spacerItem()) {
                // A space moves x by its share alone; the gap between the items around it is added
                // before the next item.
                x += widths[i];
                continue;
            }
            if (spaced)
                x += spacing;
            spaced = true;
            const int width = std::min(widths[i], rect.width());
            if (placed)
                placed->append({item, QRect(x, y, width, height)});
            x += width;
        }
        y += height;
        firstLine = false;
    }
    // This is 0 when no item is shown.
    return y - rect.top();
}
