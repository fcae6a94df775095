// The advanced-mode dialog: the password that frees the stage-1 and rectifier
// enables and the dead-time dialog. The password is checked against the user
// setting of AdvancedPassword; a wrong one is reported in the error box.
#pragma once

#include <QDialog>

class QGroupBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;

class TexpertWindow : public QDialog {
    Q_OBJECT
  public:
    explicit TexpertWindow(QWidget* parent = nullptr);

    void FormShow();
    void b_okClick();
    void tf_expert_keyKeyDown(QKeyEvent* event);
    void closeButtonClick();

    QGroupBox* GroupBox1;
    QLabel* Label1;
    QLineEdit* tf_expert_key;
    QPushButton* b_ok;
    QPushButton* closeButton;

  protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void CheckPassword();
};

extern TexpertWindow* expertWindow;
