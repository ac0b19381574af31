#pragma once

#include <QLayout>
#include <QList>

// Items side by side as in a horizontal box, that go on in further lines where the width does
// not hold them all at their preferred widths, as under a large desktop font. In each line
// the items with a stretch share what is left over; a line without one is placed by
// `lineAlignment`. A stretch item (addStretch) is an empty space with a stretch.
class WrapLayout final : public QLayout {
public:
    explicit WrapLayout(QWidget* parent = nullptr);
    ~WrapLayout() override;

    void addWidget(QWidget* widget, int stretch = 0);
    void addStretch(int stretch = 1);
    void setLineAlignment(Qt::Alignment alignment) { lineAlignment_ = alignment; }

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    struct Entry {
        QLayoutItem* item;
        int stretch;
    };
    struct Placed {
        QLayoutItem* item;
        QRect geometry;
    };

    int styleSpacing(Qt::Orientation orientation) const;
    int horizontalSpacing() const;
    int verticalSpacing() const;
    // Places the items in `rect`, line by line; the height they take.
    int arrange(const QRect& rect, QList<Placed>* placed) const;

    QList<Entry> entries_;
    Qt::Alignment lineAlignment_ = Qt::AlignLeading;
};
