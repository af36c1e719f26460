/*
 * Holds the rows of the message list and announces them to the view in batches. Add stores a row
 * and tells the pacer, which calls Publish at once or when the frame is over; rowCount and data go
 * by FShown, so the view does not see a row before it is announced.
 */
#include "app/MessageList.h"

#include <limits>

#include "app/TimeText.h"

TMessageListModel::TMessageListModel(QObject* parent, const QWidget* shownOn)
    : QAbstractListModel(parent), FPacer(shownOn, [this] { Publish(); }) {}

void TMessageListModel::Add(std::string_view subject, double date, int index) {
    // The row keeps a pointer to the stored text, not to the caller's; the cut makes the length
    // fit Row's 32 bits.
    const std::string_view kept =
        FSubjects.Add(subject.substr(0, std::numeric_limits<std::uint32_t>::max()));
    FRows.push_back({date, kept.data(), static_cast<std::uint32_t>(kept.size()), index});
    FPacer.Changed();
}

void TMessageListModel::Flush() {
    FPacer.Flush();
}

void TMessageListModel::Publish() {
    if (FShown == FRows.size()) {
        return;
    }
    // The last row is inclusive: with 3 shown and 5 held, rows 3 to 4 are inserted.
    beginInsertRows(QModelIndex(), static_cast<int>(FShown), static_cast<int>(FRows.size() - 1));
    FShown = FRows.size();
    endInsertRows();
}

void TMessageListModel::Clear() {
    beginResetModel();
    FRows.clear();
    FRows.shrink_to_fit();
    FSubjects.Clear();
    FShown = 0;
    FPacer.Restart();
    endResetModel();
}

int TMessageListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(FShown);
}

QVariant TMessageListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= FShown) {
        return {};
    }
    const Row& row = FRows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return QString::fromStdString(
            MessageLine(std::string_view(row.Subject, row.Length), row.Date));
    case Qt::UserRole:
        return row.Index;
    default:
        return {};
    }
}
