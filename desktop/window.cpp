#include "window.h"

#include <QCoreApplication>
#include <QFont>
#include <QSizePolicy>

namespace {

// Qt's "no maximum" widget extent.
constexpr int kUnlimited = QWIDGETSIZE_MAX;

QFont fieldFont() {
  QFont font;  // application default family
  font.setPointSize(8);
  font.setBold(false);
  font.setWeight(50);
  return font;
}

QFont titleFont() {
  QFont font;
  font.setPointSize(10);
  font.setBold(true);
  font.setWeight(75);
  return font;
}

template <typename W>
W* make(QWidget* parent, const char* name, const QFont& font) {
  auto* w = new W(parent);
  w->setObjectName(QString::fromLatin1(name));
  w->setFont(font);
  return w;
}

template <typename L>
L* makeLayout(const char* name) {
  auto* l = new L();
  l->setObjectName(QString::fromLatin1(name));
  return l;
}

void setPolicy(QWidget* w, QSizePolicy::Policy horizontal, QSizePolicy::Policy vertical) {
  QSizePolicy policy(horizontal, vertical);
  policy.setHorizontalStretch(0);
  policy.setVerticalStretch(0);
  policy.setHeightForWidth(w->sizePolicy().hasHeightForWidth());
  w->setSizePolicy(policy);
}

// Row labels of the configuration box share one shape: fixed width of at least 100 px.
QLabel* rowLabel(QWidget* parent, const char* name) {
  auto* label = make<QLabel>(parent, name, fieldFont());
  setPolicy(label, QSizePolicy::Fixed, QSizePolicy::Preferred);
  label->setMinimumSize(QSize(100, 0));
  return label;
}

QLabel* columnLabel(QWidget* parent, const char* name, int minWidth, int maxWidth) {
  auto* label = make<QLabel>(parent, name, fieldFont());
  label->setMinimumSize(QSize(minWidth, 0));
  label->setMaximumSize(QSize(maxWidth, kUnlimited));
  return label;
}

QLineEdit* valueField(QWidget* parent, const char* name) {
  auto* edit = make<QLineEdit>(parent, name, fieldFont());
  edit->setReadOnly(true);
  return edit;
}

}  // namespace

void Ui_mainWindow::setupUi(QMainWindow* mainWindow) {
  if (mainWindow->objectName().isEmpty()) mainWindow->setObjectName(QStringLiteral("mainWindow"));
  mainWindow->resize(570, 414);

  centralwidget = new QWidget(mainWindow);
  centralwidget->setObjectName(QStringLiteral("centralwidget"));
  verticalLayout = new QVBoxLayout(centralwidget);
  verticalLayout->setObjectName(QStringLiteral("verticalLayout"));

  // Connection controls.
  groupBox = make<QGroupBox>(centralwidget, "groupBox", titleFont());
  horizontalLayout_4 = new QHBoxLayout(groupBox);
  horizontalLayout_4->setObjectName(QStringLiteral("horizontalLayout_4"));
  verticalLayout_3 = makeLayout<QVBoxLayout>("verticalLayout_3");

  horizontalLayout_8 = makeLayout<QHBoxLayout>("horizontalLayout_8");
  label_9 = rowLabel(groupBox, "label_9");
  horizontalLayout_8->addWidget(label_9);
  comboBox_McuPortSelection = make<QComboBox>(groupBox, "comboBox_McuPortSelection", fieldFont());
  setPolicy(comboBox_McuPortSelection, QSizePolicy::Expanding, QSizePolicy::Fixed);
  comboBox_McuPortSelection->setMinimumSize(QSize(300, 0));
  comboBox_McuPortSelection->setEditable(false);
  comboBox_McuPortSelection->setSizeAdjustPolicy(QComboBox::AdjustToContentsOnFirstShow);
  horizontalLayout_8->addWidget(comboBox_McuPortSelection);
  verticalLayout_3->addLayout(horizontalLayout_8);

  horizontalLayout_2 = makeLayout<QHBoxLayout>("horizontalLayout_2");
  label_2 = rowLabel(groupBox, "label_2");
  horizontalLayout_2->addWidget(label_2);
  pushButton_McuUartOpen = make<QPushButton>(groupBox, "pushButton_McuUartOpen", fieldFont());
  setPolicy(pushButton_McuUartOpen, QSizePolicy::Expanding, QSizePolicy::Fixed);
  pushButton_McuUartOpen->setMinimumSize(QSize(145, 0));
  horizontalLayout_2->addWidget(pushButton_McuUartOpen);
  pushButton_McuUartClose = make<QPushButton>(groupBox, "pushButton_McuUartClose", fieldFont());
  setPolicy(pushButton_McuUartClose, QSizePolicy::Expanding, QSizePolicy::Fixed);
  pushButton_McuUartClose->setMinimumSize(QSize(145, 0));
  horizontalLayout_2->addWidget(pushButton_McuUartClose);
  verticalLayout_3->addLayout(horizontalLayout_2);

  horizontalLayout_10 = makeLayout<QHBoxLayout>("horizontalLayout_10");
  label_24 = rowLabel(groupBox, "label_24");
  horizontalLayout_10->addWidget(label_24);
  lineEdit_McuStatus = valueField(groupBox, "lineEdit_McuStatus");
  horizontalLayout_10->addWidget(lineEdit_McuStatus);
  verticalLayout_3->addLayout(horizontalLayout_10);

  horizontalLayout = makeLayout<QHBoxLayout>("horizontalLayout");
  label_25 = rowLabel(groupBox, "label_25");
  horizontalLayout->addWidget(label_25);
  checkBox_DataSave = make<QCheckBox>(groupBox, "checkBox_DataSave", fieldFont());
  checkBox_DataSave->setChecked(false);
  horizontalLayout->addWidget(checkBox_DataSave);
  verticalLayout_3->addLayout(horizontalLayout);

  horizontalLayout_4->addLayout(verticalLayout_3);
  verticalLayout->addWidget(groupBox);

  // The latest reading, in four columns: labels, fields, labels, fields.
  groupBox_2 = make<QGroupBox>(centralwidget, "groupBox_2", titleFont());
  horizontalLayout_5 = new QHBoxLayout(groupBox_2);
  horizontalLayout_5->setObjectName(QStringLiteral("horizontalLayout_5"));

  verticalLayout_8 = makeLayout<QVBoxLayout>("verticalLayout_8");
  label_30 = columnLabel(groupBox_2, "label_30", 100, 145);
  verticalLayout_8->addWidget(label_30);
  label_22 = columnLabel(groupBox_2, "label_22", 100, kUnlimited);
  verticalLayout_8->addWidget(label_22);
  label_32 = columnLabel(groupBox_2, "label_32", 100, kUnlimited);
  verticalLayout_8->addWidget(label_32);
  label_5 = columnLabel(groupBox_2, "label_5", 100, 145);
  verticalLayout_8->addWidget(label_5);
  horizontalLayout_5->addLayout(verticalLayout_8);

  verticalLayout_7 = makeLayout<QVBoxLayout>("verticalLayout_7");
  lineEdit_Counter = valueField(groupBox_2, "lineEdit_Counter");
  verticalLayout_7->addWidget(lineEdit_Counter);
  lineEdit_Vrms = valueField(groupBox_2, "lineEdit_Vrms");
  verticalLayout_7->addWidget(lineEdit_Vrms);
  lineEdit_Irms = valueField(groupBox_2, "lineEdit_Irms");
  verticalLayout_7->addWidget(lineEdit_Irms);
  lineEdit_Freq = valueField(groupBox_2, "lineEdit_Freq");
  verticalLayout_7->addWidget(lineEdit_Freq);
  horizontalLayout_5->addLayout(verticalLayout_7);

  verticalLayout_12 = makeLayout<QVBoxLayout>("verticalLayout_12");
  label_3 = columnLabel(groupBox_2, "label_3", 0, 145);
  verticalLayout_12->addWidget(label_3);
  label_29 = columnLabel(groupBox_2, "label_29", 100, 145);
  verticalLayout_12->addWidget(label_29);
  label_4 = columnLabel(groupBox_2, "label_4", 0, 145);
  verticalLayout_12->addWidget(label_4);
  label_6 = columnLabel(groupBox_2, "label_6", 0, 145);
  verticalLayout_12->addWidget(label_6);
  horizontalLayout_5->addLayout(verticalLayout_12);

  verticalLayout_2 = makeLayout<QVBoxLayout>("verticalLayout_2");
  lineEdit_Pactive = valueField(groupBox_2, "lineEdit_Pactive");
  verticalLayout_2->addWidget(lineEdit_Pactive);
  lineEdit_Preactive = valueField(groupBox_2, "lineEdit_Preactive");
  verticalLayout_2->addWidget(lineEdit_Preactive);
  lineEdit_Papparent = valueField(groupBox_2, "lineEdit_Papparent");
  verticalLayout_2->addWidget(lineEdit_Papparent);
  lineEdit_Pfactor = valueField(groupBox_2, "lineEdit_Pfactor");
  verticalLayout_2->addWidget(lineEdit_Pfactor);
  horizontalLayout_5->addLayout(verticalLayout_2);

  verticalLayout->addWidget(groupBox_2);
  mainWindow->setCentralWidget(centralwidget);

  menubar = new QMenuBar(mainWindow);
  menubar->setObjectName(QStringLiteral("menubar"));
  menubar->setGeometry(QRect(0, 0, 570, 26));
  mainWindow->setMenuBar(menubar);
  statusbar = new QStatusBar(mainWindow);
  statusbar->setObjectName(QStringLiteral("statusbar"));
  mainWindow->setStatusBar(statusbar);

  retranslateUi(mainWindow);
}

void Ui_mainWindow::retranslateUi(QMainWindow* mainWindow) {
  mainWindow->setWindowTitle(QCoreApplication::translate("mainWindow", "acdesk"));
  groupBox->setTitle(QCoreApplication::translate("mainWindow", "UART Configuration"));
  label_9->setText(QCoreApplication::translate("mainWindow", "Port selection:   "));
  label_2->setText(QCoreApplication::translate("mainWindow", "UART operation:"));
  pushButton_McuUartOpen->setText(QCoreApplication::translate("mainWindow", "Connect"));
  pushButton_McuUartClose->setText(QCoreApplication::translate("mainWindow", "Disconnect"));
  label_24->setText(QCoreApplication::translate("mainWindow", "Port status: "));
  label_25->setText(QCoreApplication::translate("mainWindow", "Data save: "));
  checkBox_DataSave->setText(QCoreApplication::translate("mainWindow", "Save measured data to excel after window close"));
  groupBox_2->setTitle(QCoreApplication::translate("mainWindow", "MCU Measured Data"));
  label_30->setText(QCoreApplication::translate("mainWindow", "Data number:"));
  label_22->setText(QCoreApplication::translate("mainWindow", "Vrms (V):"));
  label_32->setText(QCoreApplication::translate("mainWindow", "Irms (A):"));
  label_5->setText(QCoreApplication::translate("mainWindow", "Frequency (Hz):"));
  label_3->setText(QCoreApplication::translate("mainWindow", "Pactive (W):"));
  label_29->setText(QCoreApplication::translate("mainWindow", "Preactive (var):"));
  label_4->setText(QCoreApplication::translate("mainWindow", "Papparent (VA):"));
  label_6->setText(QCoreApplication::translate("mainWindow", "Pfactor (C):"));
}
