#pragma once

// The rows of the window's message list: the text of each listed message (its subject and
// date) and its index, kept compactly and shown through a QListView, which asks only for the
// rows it draws. A row costs its text and about 16 bytes, where a list widget's item cost
// several hundred.

#include <QAbstractListModel>
#include <cstdint>
#include <deque>
#include <string>

#include "app/TextStore.h"

class TMessageListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    // Appends a row: its text and, as Qt::UserRole, the message's index.
    void Add(const std::string& text, int index);
    void Clear();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    struct Row {
        const char* Text;
        std::uint32_t Length;
        std::int32_t Index;
    };
    // In blocks, not one array that doubles: no room held for rows to come.
    std::deque<Row> FRows;
    TTextStore FTexts;
};
