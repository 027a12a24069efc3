// The form of acdesk's main window, built in code: every widget and layout is a field
// named by its object name.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>
#include <QWidget>

class Ui_mainWindow {
 public:
  QWidget* centralwidget = nullptr;
  QVBoxLayout* verticalLayout = nullptr;

  QGroupBox* groupBox = nullptr;
  QHBoxLayout* horizontalLayout_4 = nullptr;
  QVBoxLayout* verticalLayout_3 = nullptr;
  QHBoxLayout* horizontalLayout_8 = nullptr;
  QLabel* label_9 = nullptr;
  QComboBox* comboBox_McuPortSelection = nullptr;
  QHBoxLayout* horizontalLayout_2 = nullptr;
  QLabel* label_2 = nullptr;
  QPushButton* pushButton_McuUartOpen = nullptr;
  QPushButton* pushButton_McuUartClose = nullptr;
  QHBoxLayout* horizontalLayout_10 = nullptr;
  QLabel* label_24 = nullptr;
  QLineEdit* lineEdit_McuStatus = nullptr;
  QHBoxLayout* horizontalLayout = nullptr;
  QLabel* label_25 = nullptr;
  QCheckBox* checkBox_DataSave = nullptr;

  QGroupBox* groupBox_2 = nullptr;
  QHBoxLayout* horizontalLayout_5 = nullptr;
  QVBoxLayout* verticalLayout_8 = nullptr;
  QLabel* label_30 = nullptr;
  QLabel* label_22 = nullptr;
  QLabel* label_32 = nullptr;
  QLabel* label_5 = nullptr;
  QVBoxLayout* verticalLayout_7 = nullptr;
  QLineEdit* lineEdit_Counter = nullptr;
  QLineEdit* lineEdit_Vrms = nullptr;
  QLineEdit* lineEdit_Irms = nullptr;
  QLineEdit* lineEdit_Freq = nullptr;
  QVBoxLayout* verticalLayout_12 = nullptr;
  QLabel* label_3 = nullptr;
  QLabel* label_29 = nullptr;
  QLabel* label_4 = nullptr;
  QLabel* label_6 = nullptr;
  QVBoxLayout* verticalLayout_2 = nullptr;
  QLineEdit* lineEdit_Pactive = nullptr;
  QLineEdit* lineEdit_Preactive = nullptr;
  QLineEdit* lineEdit_Papparent = nullptr;
  QLineEdit* lineEdit_Pfactor = nullptr;

  QMenuBar* menubar = nullptr;
  QStatusBar* statusbar = nullptr;

  // Builds the widget tree on the window; the widgets are owned by Qt's parent chain.
  void setupUi(QMainWindow* mainWindow);
  // Sets the title and every fixed text through the translation context "mainWindow".
  void retranslateUi(QMainWindow* mainWindow);
};
