#include "app/MessageList.h"

#include <limits>

void TMessageListModel::Add(const std::string& text, int index) {
    const int row = static_cast<int>(FRows.size());
    const std::string_view kept =
        FTexts.Add(std::string_view(text).substr(0, std::numeric_limits<std::uint32_t>::max()));
    beginInsertRows(QModelIndex(), row, row);
    FRows.push_back({kept.data(), static_cast<std::uint32_t>(kept.size()), index});
    endInsertRows();
}

void TMessageListModel::Clear() {
    beginResetModel();
    FRows.clear();
    FRows.shrink_to_fit();
    FTexts.Clear();
    endResetModel();
}

int TMessageListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(FRows.size());
}

QVariant TMessageListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 ||
        static_cast<std::size_t>(index.row()) >= FRows.size()) {
        return {};
    }
    const Row& row = FRows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return QString::fromUtf8(row.Text, static_cast<qsizetype>(row.Length));
    case Qt::UserRole:
        return row.Index;
    default:
        return {};
    }
}
