// The calibration dialog's form: its widgets and their layout, the reference fields and what
// they refuse, the constants in use and the table of errors as shown.
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cmath>

#include "calibrateDialog.h"
#include "frameCheck.h"

namespace cl = calibration_line;
namespace cc = calibrate_checks;

namespace {

struct Row {
  const char* name;
  const char* unit;
  double calibration::Averages::*field;
};
constexpr Row kRows[] = {{"V", "V", &calibration::Averages::v},
                         {"I", "A", &calibration::Averages::i},
                         {"P", "W", &calibration::Averages::p},
                         {"Q", "var", &calibration::Averages::q},
                         {"S", "VA", &calibration::Averages::s}};

QLineEdit* field(QWidget* parent, const char* name, const char* value) {
  auto* e = new QLineEdit(QString::fromLatin1(value), parent);
  e->setObjectName(QString::fromLatin1(name));
  return e;
}

QLabel* problemLabel(QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setStyleSheet(QStringLiteral("color: #c0392b"));
  return l;
}

QString number(double v, int decimals) { return QString::number(v, 'f', decimals); }

std::string text(const QLineEdit* e) { return e->text().toStdString(); }


}  // namespace

void CalibrateDialog::buildForm() {

  volts = field(this, "volts", "230");
  amps = field(this, "amps", "5");
  degrees = field(this, "degrees", "0");
  voltsProblem = problemLabel(this, "voltsProblem");
  ampsProblem = problemLabel(this, "ampsProblem");
  degreesProblem = problemLabel(this, "degreesProblem");
  intervals = field(this, "intervals", "10");
  intervalsProblem = problemLabel(this, "intervalsProblem");
  auto* form = new QFormLayout;
  auto besideIt = [this](QLineEdit* e, const char* unit, QLabel* problem) {
    auto* row = new QHBoxLayout;
    e->setMaximumWidth(fontMetrics().horizontalAdvance(QStringLiteral("0000.00000")) + 16);
    row->addWidget(e);
    row->addWidget(new QLabel(QString::fromUtf8(unit), this));
    row->addWidget(problem, 1);
    return row;
  };
  form->addRow(tr("Reference voltage"), besideIt(volts, "V", voltsProblem));
  form->addRow(tr("Reference current"), besideIt(amps, "A", ampsProblem));
  form->addRow(tr("Current lags by"), besideIt(degrees, "°", degreesProblem));
  form->addRow(tr("Intervals averaged"), besideIt(intervals, "", intervalsProblem));

  constants = new QLabel(this);
  constants->setObjectName(QStringLiteral("constants"));
  constants->setTextInteractionFlags(Qt::TextSelectableByMouse);
  constants->setWordWrap(true);
  // Room for the lines a wrapped text takes, so that a longer one never runs into the table.
  constants->setMinimumHeight(3 * fontMetrics().lineSpacing());
  progress = new QProgressBar(this);
  progress->setObjectName(QStringLiteral("progress"));
  progress->setRange(0, 10);
  progress->setValue(0);

  table = new QTableWidget(5, 6, this);
  table->setObjectName(QStringLiteral("errors"));
  table->setHorizontalHeaderLabels({tr("Unit"), tr("Reference"), tr("Before"), tr("Error"), tr("After"), tr("Error")});
  QStringList names;
  for (const Row& r : kRows) names << QString::fromLatin1(r.name);
  table->setVerticalHeaderLabels(names);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  table->setMinimumHeight(table->verticalHeader()->length() + table->horizontalHeader()->height() + 4);

  measure = new QPushButton(tr("&Measure"), this);
  measure->setObjectName(QStringLiteral("measure"));
  write = new QPushButton(tr("&Write to meter"), this);
  write->setObjectName(QStringLiteral("write"));
  reset = new QPushButton(tr("&Reset to factory"), this);
  reset->setObjectName(QStringLiteral("reset"));
  auto* closeButton = new QPushButton(tr("Close"), this);
  connect(closeButton, &QPushButton::clicked, this, &QDialog::close);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(measure);
  buttons->addWidget(write);
  buttons->addWidget(reset);
  buttons->addStretch(1);
  buttons->addWidget(closeButton);

  status = new QLabel(this);
  status->setObjectName(QStringLiteral("status"));
  status->setWordWrap(true);
  status->setMinimumHeight(3 * fontMetrics().lineSpacing());
  status->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(constants);
  layout->addWidget(progress);
  layout->addWidget(table);
  layout->addWidget(status);
  layout->addLayout(buttons);
  resize(680, sizeHint().height());
}

calibration::Reference CalibrateDialog::reference() const {
  return {cc::parseDecimal(text(volts)).value_or(0), cc::parseDecimal(text(amps)).value_or(0),
          cc::parseDecimal(text(degrees)).value_or(0)};
}

int CalibrateDialog::intervalsWanted() const { return cc::parseIntervals(text(intervals)).value_or(1); }

void CalibrateDialog::checkFields() {
  calibration::Constants c;
  if (inUse_) {
    c = inUse_->constants;
  } else {
    // Until the meter has said which it uses, the built-in full scale.
    const FrameCalibration builtIn = FrameCalibration::builtIn();
    c.voltageSF = builtIn.voltageSF;
    c.currentSF = builtIn.currentSF;
  }
  const cc::FullScale fs = cc::fullScale(c);
  const std::string problems[] = {cc::voltsProblem(text(volts), fs), cc::ampsProblem(text(amps), fs),
                                  cc::degreesProblem(text(degrees)), cc::intervalsProblem(text(intervals))};
  QLabel* labels[] = {voltsProblem, ampsProblem, degreesProblem, intervalsProblem};
  fieldsOk_ = true;
  for (int k = 0; k < 4; ++k) {
    labels[k]->setText(QString::fromStdString(problems[k]));
    if (!problems[k].empty()) fieldsOk_ = false;
  }
  enableButtons();
}

void CalibrateDialog::enableButtons() {
  const bool idle = phase_ == Phase::Idle && connected_;
  measure->setEnabled(idle && fieldsOk_);
  write->setEnabled(idle && planned_.has_value());
  reset->setEnabled(idle);
  volts->setEnabled(idle);
  amps->setEnabled(idle);
  degrees->setEnabled(idle);
  intervals->setEnabled(idle);
}

QString CalibrateDialog::statusText() const { return status->text(); }

void CalibrateDialog::setStatus(const QString& text) { status->setText(text); }

void CalibrateDialog::showConstants() {
  if (!inUse_) {
    constants->setText(tr("Constants in use: not read yet"));
    return;
  }
  const calibration::Constants& c = inUse_->constants;
  const QString source = inUse_->source == cl::kRecord
                             ? tr("the meter's calibration record (counter %1)").arg(inUse_->counter)
                             : tr("the built-in ones");
  constants->setText(tr("Constants in use: %1\nvoltage 0x%2, current 0x%3, active power 0x%4, reactive power 0x%5, "
                        "phase %6°")
                         .arg(source)
                         .arg(c.voltageSF, 8, 16, QLatin1Char('0'))
                         .arg(c.currentSF, 8, 16, QLatin1Char('0'))
                         .arg(c.activePowerSF, 8, 16, QLatin1Char('0'))
                         .arg(c.reactivePowerSF, 8, 16, QLatin1Char('0'))
                         .arg(calibration::phaseDegrees(c.phaseCorrection), 0, 'f', 4));
}

void CalibrateDialog::showErrors() {
  const calibration::Reference ref = measuredAt_.value_or(reference());
  const calibration::Averages exact = calibration::expected(ref);
  for (int k = 0; k < 5; ++k) {
    const Row& row = kRows[k];
    const double want = exact.*row.field;
    const bool relative = row.field != &calibration::Averages::q || std::fabs(want) >= 0.1 * exact.s;
    auto cell = [&](int column, const QString& text) {
      auto* item = new QTableWidgetItem(text);
      item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      table->setItem(k, column, item);
    };
    cell(0, QString::fromLatin1(row.unit));
    cell(1, number(want, 3));
    const std::optional<calibration::Averages>* sides[] = {&before_, &after_};
    for (int side = 0; side < 2; ++side) {
      const auto& m = *sides[side];
      cell(2 + 2 * side, m ? number((*m).*row.field, 3) : QString());
      cell(3 + 2 * side, m && relative ? number(calibration::errorPct((*m).*row.field, want), 4) + QStringLiteral(" %")
                                       : QString());
    }
  }
}
