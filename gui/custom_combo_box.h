#pragma once

#include <QComboBox>

// The share-settings row's invite field: a plain combo box the row styles.
class CCustomComboBox : public QComboBox {
  Q_OBJECT

 public:
  using QComboBox::QComboBox;
};
