// The widget tree the form builds: names, classes, places, texts, fonts and sizes.
#include <QApplication>
#include <QTranslator>
#include <QtTest>

#include "ui_mainWindow.h"

namespace {

enum class FontKind { Inherited, Field, Title };
constexpr int kAny = -1;                      // size policy not fixed by the form
constexpr int kNoMax = QWIDGETSIZE_MAX;

struct WidgetRow {
  const char* name;
  const char* cls;
  const char* layout;  // the layout holding it (nullptr: placed by the window)
  int index;           // its place in that layout
  const char* text;    // label, button, check-box text or group-box title; nullptr: empty
  FontKind font;
  int hPolicy, vPolicy;
  int minWidth, maxWidth;
  bool readOnly;
};

using P = QSizePolicy;
const FontKind F = FontKind::Field;
const FontKind T = FontKind::Title;
const FontKind I = FontKind::Inherited;

const WidgetRow kWidgets[] = {
    {"centralwidget", "QWidget", nullptr, 0, nullptr, I, kAny, kAny, 0, kNoMax, false},
    {"groupBox", "QGroupBox", "verticalLayout", 0, "UART Configuration", T, kAny, kAny, 0, kNoMax, false},
    {"label_9", "QLabel", "horizontalLayout_8", 0, "Port selection:   ", F, P::Fixed, P::Preferred, 100, kNoMax, false},
    {"comboBox_McuPortSelection", "QComboBox", "horizontalLayout_8", 1, nullptr, F, P::Expanding, P::Fixed, 300, kNoMax, false},
    {"label_2", "QLabel", "horizontalLayout_2", 0, "UART operation:", F, P::Fixed, P::Preferred, 100, kNoMax, false},
    {"pushButton_McuUartOpen", "QPushButton", "horizontalLayout_2", 1, "Connect", F, P::Expanding, P::Fixed, 145, kNoMax, false},
    {"pushButton_McuUartClose", "QPushButton", "horizontalLayout_2", 2, "Disconnect", F, P::Expanding, P::Fixed, 145, kNoMax, false},
    {"label_24", "QLabel", "horizontalLayout_10", 0, "Port status: ", F, P::Fixed, P::Preferred, 100, kNoMax, false},
    {"lineEdit_McuStatus", "QLineEdit", "horizontalLayout_10", 1, nullptr, F, kAny, kAny, 0, kNoMax, true},
    {"label_25", "QLabel", "horizontalLayout", 0, "Data save: ", F, P::Fixed, P::Preferred, 100, kNoMax, false},
    {"checkBox_DataSave", "QCheckBox", "horizontalLayout", 1, "Save measured data to excel after window close", F, kAny, kAny, 0, kNoMax, false},
    {"groupBox_2", "QGroupBox", "verticalLayout", 1, "MCU Measured Data", T, kAny, kAny, 0, kNoMax, false},
    {"label_30", "QLabel", "verticalLayout_8", 0, "Data number:", F, kAny, kAny, 100, 145, false},
    {"label_22", "QLabel", "verticalLayout_8", 1, "Vrms (V):", F, kAny, kAny, 100, kNoMax, false},
    {"label_32", "QLabel", "verticalLayout_8", 2, "Irms (A):", F, kAny, kAny, 100, kNoMax, false},
    {"label_5", "QLabel", "verticalLayout_8", 3, "Frequency (Hz):", F, kAny, kAny, 100, 145, false},
    {"lineEdit_Counter", "QLineEdit", "verticalLayout_7", 0, nullptr, F, kAny, kAny, 0, kNoMax, true},
    {"lineEdit_Vrms", "QLineEdit", "verticalLayout_7", 1, nullptr, F, kAny, kAny, 0, kNoMax, true},
    {"lineEdit_Irms", "QLineEdit", "verticalLayout_7", 2, nullptr, F, kAny, kAny, 0, kNoMax, true},
    {"lineEdit_Freq", "QLineEdit", "verticalLayout_7", 3, nullptr, F, kAny, kAny, 0, kNoMax, true},
    {"label_3", "QLabel", "verticalLayout_12", 0, "Pactive (W):", F, kAny, kAny, 0, 145, false},
    {"label_29", "QLabel", "verticalLayout_12", 1, "Preactive (var):", F, kAny, kAny, 100, 145, false},
    {"label_4", "QLabel", "verticalLayout_12", 2, "Papparent (VA):", F, kAny, kAny, 0, 145, false},
    {"label_6", "QLabel", "verticalLayout_12", 3, "Pfactor (C):", F, kAny, kAny, 0, 145, false},
    {"lineEdit_Pactive", "QLineEdit", "verticalLayout_2", 0, nullptr, F, kAny, kAny, 0, kNoMax, true},
    {"lineEdit_Preactive", "QLineEdit", "verticalLayout_2", 1, nullptr, F, kAny, kAny, 0, kNoMax, true},
    {"lineEdit_Papparent", "QLineEdit", "verticalLayout_2", 2, nullptr, F, kAny, kAny, 0, kNoMax, true},
    {"lineEdit_Pfactor", "QLineEdit", "verticalLayout_2", 3, nullptr, F, kAny, kAny, 0, kNoMax, true},
    {"menubar", "QMenuBar", nullptr, 0, nullptr, I, kAny, kAny, 0, kNoMax, false},
    {"statusbar", "QStatusBar", nullptr, 0, nullptr, I, kAny, kAny, 0, kNoMax, false},
};

struct LayoutRow {
  const char* name;
  const char* cls;
  const char* owner;   // the widget it lays out, or nullptr when nested
  const char* parent;  // the layout it sits in, when nested
  int index;
};

const LayoutRow kLayouts[] = {
    {"verticalLayout", "QVBoxLayout", "centralwidget", nullptr, 0},
    {"horizontalLayout_4", "QHBoxLayout", "groupBox", nullptr, 0},
    {"verticalLayout_3", "QVBoxLayout", nullptr, "horizontalLayout_4", 0},
    {"horizontalLayout_8", "QHBoxLayout", nullptr, "verticalLayout_3", 0},
    {"horizontalLayout_2", "QHBoxLayout", nullptr, "verticalLayout_3", 1},
    {"horizontalLayout_10", "QHBoxLayout", nullptr, "verticalLayout_3", 2},
    {"horizontalLayout", "QHBoxLayout", nullptr, "verticalLayout_3", 3},
    {"horizontalLayout_5", "QHBoxLayout", "groupBox_2", nullptr, 0},
    {"verticalLayout_8", "QVBoxLayout", nullptr, "horizontalLayout_5", 0},
    {"verticalLayout_7", "QVBoxLayout", nullptr, "horizontalLayout_5", 1},
    {"verticalLayout_12", "QVBoxLayout", nullptr, "horizontalLayout_5", 2},
    {"verticalLayout_2", "QVBoxLayout", nullptr, "horizontalLayout_5", 3},
};

// Marks every text it translates, and only those of the form's context.
class MarkingTranslator : public QTranslator {
 public:
  QString translate(const char* context, const char* source, const char* = nullptr, int = -1) const override {
    if (qstrcmp(context, "mainWindow") != 0) return {};
    return QLatin1Char('[') + QString::fromUtf8(source) + QLatin1Char(']');
  }
  bool isEmpty() const override { return false; }
};

}  // namespace

class FormTest : public QObject {
  Q_OBJECT

  QMainWindow window;
  Ui_mainWindow ui;

 private slots:
  void initTestCase() { ui.setupUi(&window); }

  void window_shape() {
    QCOMPARE(window.objectName(), QStringLiteral("mainWindow"));
    QCOMPARE(window.windowTitle(), QStringLiteral("acdesk"));
    QCOMPARE(window.size(), QSize(570, 414));
    QCOMPARE(window.centralWidget(), ui.centralwidget);
    QCOMPARE(window.menuBar(), ui.menubar);
    QCOMPARE(window.statusBar(), ui.statusbar);
    QCOMPARE(ui.menubar->geometry(), QRect(0, 0, 570, 26));
    QVERIFY(ui.menubar->actions().isEmpty());
    QVERIFY(ui.statusbar->currentMessage().isEmpty());
    QCOMPARE(ui.centralwidget->layout(), ui.verticalLayout);
    QVERIFY(!ui.checkBox_DataSave->isChecked());
    QVERIFY(!ui.comboBox_McuPortSelection->isEditable());
    QCOMPARE(ui.comboBox_McuPortSelection->sizeAdjustPolicy(), QComboBox::AdjustToContentsOnFirstShow);
    QCOMPARE(ui.comboBox_McuPortSelection->count(), 0);
    // Every named widget is one of the table: the form builds nothing else.
    QSet<QString> expected;
    for (const WidgetRow& e : kWidgets) expected.insert(QString::fromLatin1(e.name));
    QSet<QString> built;
    for (QWidget* w : window.findChildren<QWidget*>()) {
      if (!w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_")))
        built.insert(w->objectName());
    }
    QCOMPARE(built, expected);
  }

  void widget_data() {
    QTest::addColumn<int>("row");
    for (int i = 0; i < int(std::size(kWidgets)); ++i) QTest::newRow(kWidgets[i].name) << i;
  }

  void widget() {
    QFETCH(int, row);
    const WidgetRow& e = kWidgets[row];
    auto* w = window.findChild<QWidget*>(QString::fromLatin1(e.name));
    QVERIFY(w);
    QCOMPARE(w->metaObject()->className(), e.cls);

    if (e.layout) {
      auto* layout = window.findChild<QLayout*>(QString::fromLatin1(e.layout));
      QVERIFY(layout);
      QCOMPARE(layout->indexOf(w), e.index);
    }

    const char* textProperty = qobject_cast<QGroupBox*>(w) ? "title" : "text";
    const QVariant text = w->property(textProperty);
    if (e.text) {
      QCOMPARE(text.toString(), QString::fromLatin1(e.text));
    } else if (text.isValid()) {
      QVERIFY(text.toString().isEmpty());
    }

    const QFont font = w->font();
    switch (e.font) {
      case FontKind::Inherited:
        QVERIFY(!w->testAttribute(Qt::WA_SetFont));
        break;
      case FontKind::Field:
      case FontKind::Title: {
        const bool title = e.font == FontKind::Title;
        QVERIFY(w->testAttribute(Qt::WA_SetFont));
        QCOMPARE(font.family(), QApplication::font().family());
        QCOMPARE(font.pointSize(), title ? 10 : 8);
        QCOMPARE(font.weight(), title ? 75 : 50);
        QCOMPARE(font.bold(), title);
        break;
      }
    }

    if (e.hPolicy != kAny) {
      QCOMPARE(int(w->sizePolicy().horizontalPolicy()), e.hPolicy);
      QCOMPARE(int(w->sizePolicy().verticalPolicy()), e.vPolicy);
    }
    QCOMPARE(w->minimumWidth(), e.minWidth);
    QCOMPARE(w->maximumWidth(), e.maxWidth);
    QCOMPARE(w->maximumHeight(), QWIDGETSIZE_MAX);
    if (auto* edit = qobject_cast<QLineEdit*>(w)) QCOMPARE(edit->isReadOnly(), e.readOnly);
  }

  void layout_data() {
    QTest::addColumn<int>("row");
    for (int i = 0; i < int(std::size(kLayouts)); ++i) QTest::newRow(kLayouts[i].name) << i;
  }

  void layout() {
    QFETCH(int, row);
    const LayoutRow& e = kLayouts[row];
    auto* l = window.findChild<QLayout*>(QString::fromLatin1(e.name));
    QVERIFY(l);
    QCOMPARE(l->metaObject()->className(), e.cls);
    if (e.owner) {
      auto* owner = window.findChild<QWidget*>(QString::fromLatin1(e.owner));
      QVERIFY(owner);
      QCOMPARE(owner->layout(), l);
    } else {
      auto* parent = window.findChild<QLayout*>(QString::fromLatin1(e.parent));
      QVERIFY(parent);
      QCOMPARE(parent->count(), parent == ui.horizontalLayout_4 ? 1 : 4);
      QCOMPARE(parent->itemAt(e.index)->layout(), l);
    }
  }

  void retranslate_uses_the_form_context() {
    MarkingTranslator translator;
    QCoreApplication::installTranslator(&translator);
    ui.retranslateUi(&window);
    QCOMPARE(window.windowTitle(), QStringLiteral("[acdesk]"));
    QCOMPARE(ui.groupBox_2->title(), QStringLiteral("[MCU Measured Data]"));
    QCOMPARE(ui.label_9->text(), QStringLiteral("[Port selection:   ]"));
    QCOMPARE(ui.checkBox_DataSave->text(), QStringLiteral("[Save measured data to excel after window close]"));
    QCoreApplication::removeTranslator(&translator);
    ui.retranslateUi(&window);
    QCOMPARE(ui.label_9->text(), QStringLiteral("Port selection:   "));
  }
};

QTEST_MAIN(FormTest)
#include "test_windowForm.moc"
