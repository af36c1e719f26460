#pragma once

// The rows of the window's message list: the subject and date of each listed message and its
// index, kept compactly and shown through a QListView, which asks only for the rows it draws;
// a row's line ("subject; date") is written when the view asks for it. A row costs its subject
// and about 24 bytes, where a list widget's item cost several hundred. New rows reach the view
// at most once per frame of the screen: one insertion for all that came within the frame.

#include <QAbstractListModel>
#include <cstdint>
#include <deque>
#include <string_view>

#include "app/FramePacer.h"
#include "app/TextStore.h"

class TMessageListModel : public QAbstractListModel {
public:
    // `shownOn`: the view whose screen paces the rows (null: the primary screen).
    explicit TMessageListModel(QObject* parent, const QWidget* shownOn = nullptr);

    // Appends a row: its subject and date, and, as Qt::UserRole, the message's index.
    void Add(std::string_view subject, double date, int index);
    void Clear();
    // The rows added so far reach the view now.
    void Flush();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    void Publish();

    struct Row {
        double Date;
        const char* Subject;
        std::uint32_t Length;
        std::int32_t Index;
    };
    // In blocks, not one array that doubles: no room held for rows to come.
    std::deque<Row> FRows;
    TTextStore FSubjects;
    // The rows the view knows of: those before it are in FRows but not yet announced.
    std::size_t FShown = 0;
    TFramePacer FPacer;
};
