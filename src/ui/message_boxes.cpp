#include "ui/message_boxes.hpp"

#include <QMessageBox>
#include <QPointer>

namespace corvath::ui {

bool show_box(QWidget* parent, const BoxSeam& seam, BoxKind kind, const std::string& title,
              const std::string& text) {
  if (seam) return seam(kind, title, text);
  // On the heap and watched: if the parent goes while the box is open (the main window closed
  // from elsewhere), the parent deletes the box and nothing here touches it again.
  QPointer<QMessageBox> box = new QMessageBox(parent);
  box->setWindowTitle(QString::fromStdString(title));
  box->setText(QString::fromStdString(text));
  box->setTextFormat(Qt::PlainText);
  switch (kind) {
    case BoxKind::info:
      box->setIcon(QMessageBox::Information);
      box->setStandardButtons(QMessageBox::Ok);
      break;
    case BoxKind::warning:
      box->setIcon(QMessageBox::Warning);
      box->setStandardButtons(QMessageBox::Ok);
      break;
    case BoxKind::error:
      box->setIcon(QMessageBox::Critical);
      box->setStandardButtons(QMessageBox::Ok);
      break;
    case BoxKind::question:
      box->setIcon(QMessageBox::Question);
      box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box->setDefaultButton(QMessageBox::No);
      break;
  }
  const int result = box->exec();
  if (!box) return false;
  delete box.data();
  if (kind == BoxKind::question) return result == QMessageBox::Yes;
  return true;
}

}  // namespace corvath::ui
