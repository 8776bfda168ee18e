/*
 * Builds a settings form from a copy of the stored settings and writes it back on Save. The
 * constructor lays out three sections and a footer, filling each control from the stored value or
 * a default. About 120 ms after the window opens, probe_ollama asks Ollama for its installed
 * models on a worker; show_models then shows them and decides whether to warn about a missing
 * embedding model. save copies every control into config_, passes it to on_save_ and closes, while
 * Cancel only closes. StepSlider maps a slider's step positions onto an evenly spaced range of
 * whole numbers.
 */
#include "ui/settings_window.h"

#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "core/base/settings.h"
#include "core/base/utf8.h"
#include "core/models/llm.h"
#include "shell/log.h"
#include "shell/platform_words.h"
#include "ui/worker.h"

namespace tarnwick::ui {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Reads the field and strips it with core::utf8::strip.
std::string trimmed(const QLineEdit* e) { return core::utf8::strip(e->text().toStdString()); }

// A whole-number setting, or `fallback` when it is absent or cannot be read.
long long whole_setting(const shell::Settings& s, const char* key, long long fallback) {
  // Any std::exception thrown by setting_int falls back to `fallback` instead of escaping.
  try {
    return core::setting_int(s, key, fallback);
  } catch (const std::exception&) {
    return fallback;
  }
}

QString entry_style() {
  // The %1 to %3 placeholders are filled from pair_css of the theme pairs, and focus adds a border
  // in the focus-ring colour.
  return QStringLiteral(
             "QLineEdit { background: %1; color: %2; border: none; border-radius: 14px;"
             " padding: 0 10px; font-size: 13px; lineedit-password-character: 8226; }"
             "QLineEdit:focus { border: 2px solid %3; }")
      .arg(pair_css(kSurfaceHi), pair_css(kInk), pair_css(kFocusRing));
}

QString slider_style() {
  return QStringLiteral(
             "QSlider::groove:horizontal { height: 4px; border-radius: 2px; background: %1; }"
             "QSlider::sub-page:horizontal { height: 4px; border-radius: 2px; background: %2; }"
             "QSlider::handle:horizontal { width: 16px; height: 16px; margin: -6px 0;"
             " border-radius: 8px; background: %3; }"
             "QSlider::handle:horizontal:hover { background: %4; }"
             "QSlider::handle:horizontal:focus { border: 2px solid %5; }")
      .arg(pair_css(Pair{"#DCD4C3", "#4A5663"}), pair_css(Pair{kInk.light, kAccent.dark}),
           pair_css(kInk), pair_css(kPrimaryHover), pair_css(kFocusRing));
}

// What the answer selector's segments say; the stored values stay kBackends.
std::vector<QString> backend_labels() {
  return {QStringLiteral("Automatic"), QStringLiteral("Local model (Ollama)"),
          QStringLiteral("OpenRouter (cloud)"), QStringLiteral("Off: quote my documents")};
}

QLineEdit* make_entry(QWidget* parent, const std::string& text) {
  auto* e = new QLineEdit(q(text), parent);
  e->setFixedHeight(32);
  themed(e, entry_style());
  return e;
}

}  // namespace

// Any value not listed here gives an empty string, which leaves the help label blank.
std::string backend_help(const std::string& value) {
  if (value == "auto") {
    return "Use the local model when it is running. Fall back to quoting your documents.";
  }
  if (value == "ollama") return shell::platform_words("Local model only. Nothing leaves this Mac.");
  if (value == "openrouter") {
    return shell::platform_words(
        "Sends the question and the matched passages to OpenRouter, off this Mac.");
  }
  if (value == "off") return "No model. Answers are quoted straight from your documents.";
  return "";
}

// ---- StepSlider ----------------------------------------------------------------

StepSlider::StepSlider(QWidget* parent, int from, int to, int steps)
    : QSlider(Qt::Horizontal, parent), from_(from), to_(to), steps_(steps) {
  // The slider's own value is a step index from 0 to steps; number() converts it into the setting.
  setRange(0, steps);
  setSingleStep(1);
  setPageStep(1);
  setFixedHeight(20);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  themed(this, slider_style());
}

int StepSlider::number() const {
  // Example: a slider from 5 to 200 in 39 steps at step 7 gives 5 + lround(7 × 195 / 39) = 40.
  return from_ +
         static_cast<int>(std::lround(static_cast<double>(value()) * (to_ - from_) / steps_));
}

void StepSlider::set_number(long long n) {
  // The inverse of number(). For 40 on the 5 to 200 slider, pos = 35 × 39 / 195 = 7; 42 gives 7.4,
  // which rounds to step 7.
  const double pos = static_cast<double>(n - from_) * steps_ / (to_ - from_);
  // Numbers outside the range are clamped to the ends. 500 MB gives pos = 99, which is clamped to
  // step 39, so the slider reads 200.
  setValue(static_cast<int>(std::clamp(std::lround(pos), 0L, static_cast<long>(steps_))));
}

// ---- SettingsWindow -------------------------------------------------------------

SettingsWindow::SettingsWindow(QWidget* parent, const shell::Settings& config,
                               std::function<void(const shell::Settings&)> on_save)
    : QWidget(parent, Qt::Window), config_(config), on_save_(std::move(on_save)) {
  QVBoxLayout* stack = child_window(this, QStringLiteral("twkd_settings_window"),
                                    QStringLiteral("Settings"), QSize(620, 680), QSize(560, 560));
  auto* container = new ScrollList(this);
  stack->addWidget(margined(container, margins(22, 22, 18, 0)), 1);

  // One section: heading, then a card whose inner frame stacks the controls.
  auto section = [&](const QString& title) {
    // Each call adds a heading and a card to the scroll list and returns the card's inner frame
    // and layout, which the section's controls are placed into.
    QWidget* content = container->content();
    container->add(heading(content, title, 15), margins(0, 0, 14, 6));
    QFrame* box = card(content);
    auto* outer = new QVBoxLayout(box);
    outer->setContentsMargins(0, 0, 0, 0);
    QFrame* inner = transparent_frame(box);
    auto* controls = new QVBoxLayout(inner);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(0);
    outer->addWidget(margined(inner, margins(16, 14)));
    container->add(box);
    return std::pair<QWidget*, QVBoxLayout*>(inner, controls);
  };
  auto place = [](QVBoxLayout* controls, QWidget* w, int top, int bottom) {
    controls->addWidget(margined(w, margins(0, 0, top, bottom)));
  };
  auto ink_label = [](QWidget* p, const std::string& text) { return body(p, q(text), 13, kInk); };
  auto text = [](QWidget* p, const QString& t) {
    QLabel* l = body(p, t, 13);
    l->setWordWrap(true);
    return l;
  };

  // ---- Answers
  {
    auto [p, c] = section(QStringLiteral("Answers"));
    place(c, ink_label(p, "Who writes the answer"), 0, 0);
    std::vector<QString> backends;
    for (const char* b : kBackends) backends.push_back(QString::fromLatin1(b));
    // Changing the selection updates the help text below it.
    backend_seg_ = pill_segment(p, backends, [this](const QString& v) { on_backend(v); });
    const std::string backend = core::setting_text(config_, "answer_backend", "auto");
    // A stored value that matches no segment leaves nothing picked, and save then keeps the stored
    // value.
    backend_seg_->set(q(backend));
    backend_seg_->set_labels(backend_labels(), 2);
    place(c, backend_seg_, 6, 4);
    backend_help_ = text(p, q(backend_help(backend)));
    place(c, backend_help_, 0, 12);

    place(c, ink_label(p, "Local model (Ollama)"), 0, 0);
    ollama_model_ = make_entry(p, core::setting_text(config_, "ollama_model", "llama3.1:8b"));
    place(c, ollama_model_, 6, 2);
    // Placeholder until the probe's answer arrives in show_models.
    ollama_status_ = text(p, QStringLiteral("Checking for Ollama\u2026"));
    place(c, ollama_status_, 0, 12);

    place(c, ink_label(p, shell::platform_words("OpenRouter key (optional, leaves your Mac)")), 0,
          0);
    openrouter_key_ = make_entry(p, core::setting_text(config_, "openrouter_api_key", ""));
    // Password echo mode hides the key as it is typed.
    openrouter_key_->setEchoMode(QLineEdit::Password);
    place(c, openrouter_key_, 6, 8);
    place(c, ink_label(p, "OpenRouter model"), 0, 0);
    openrouter_model_ = make_entry(p, core::setting_text(config_, "openrouter_model", ""));
    place(c, openrouter_model_, 6, 12);

    place(c, ink_label(p, "Answer length"), 0, 0);
    std::vector<QString> lengths;
    for (const char* l : shell::kAnswerLengths) lengths.push_back(QString::fromLatin1(l));
    // No callback is given because nothing else changes with the length.
    length_seg_ = pill_segment(p, lengths);
    length_seg_->set(q(core::setting_text(config_, "answer_length", "Standard")));
    place(c, length_seg_, 6, 0);
  }

  // ---- Retrieval
  {
    auto [p, c] = section(QStringLiteral("Retrieval"));
    place(c, ink_label(p, "Passages read per question"), 0, 0);
    const long long count = whole_setting(config_, "passages", 8);
    // From 3 to 20 in 17 steps is one passage per step.
    passages_ = new StepSlider(p, 3, 20, 17);
    passages_->set_number(count);
    // valueChanged carries the step index, so the lambda reads number() to get the passage count.
    connect(passages_, &QSlider::valueChanged, this, [this] { on_passages(passages_->number()); });
    place(c, passages_, 8, 2);
    passages_label_ = text(p, QStringLiteral("%1 passages").arg(count));
    place(c, passages_label_, 0, 12);

    dense_ = new Switch(QStringLiteral("Use a local embedding model to sharpen ranking"), p);
    dense_->setChecked(core::setting_bool(config_, "dense_enabled", true));
    place(c, dense_, 0, 4);
    place(c,
          text(p, QStringLiteral("Optional. Needs Ollama and an embedding model. Search works "
                                 "without it.")),
          0, 0);
    embed_status_ = text(p, QString());
    embed_status_->setObjectName(QStringLiteral("twkd_embed_status"));
    // Kept hidden until the probe has answered and show_embed_status decides.
    embed_status_->hide();
    place(c, embed_status_, 4, 0);
    // Turning the switch on or off re-checks whether the warning applies.
    connect(dense_, &QAbstractButton::toggled, this, [this] { show_embed_status(); });
    embed_model_ = make_entry(p, core::setting_text(config_, "embed_model", "nomic-embed-text"));
    place(c, embed_model_, 8, 0);
  }

  // ---- Indexing
  {
    auto [p, c] = section(QStringLiteral("Indexing"));
    place(c, ink_label(p, "Largest file to read"), 0, 0);
    const long long size = whole_setting(config_, "max_file_mb", 40);
    // From 5 to 200 in 39 steps is 5 MB per step.
    max_mb_ = new StepSlider(p, 5, 200, 39);
    max_mb_->set_number(size);
    connect(max_mb_, &QSlider::valueChanged, this, [this] { on_max_mb(max_mb_->number()); });
    place(c, max_mb_, 8, 2);
    max_mb_label_ = text(p, QStringLiteral("%1 MB").arg(size));
    place(c, max_mb_label_, 0, 12);

    skip_hidden_ = new Switch(QStringLiteral("Skip hidden files and folders"), p);
    skip_hidden_->setChecked(core::setting_bool(config_, "skip_hidden", true));
    place(c, skip_hidden_, 0, 8);
    watch_ = new Switch(QStringLiteral("Check folders for changes when the app opens"), p);
    watch_->setChecked(core::setting_bool(config_, "watch_on_launch", true));
    place(c, watch_, 0, 8);
    ocr_ = new Switch(QStringLiteral("Read scanned PDFs with text recognition (slower)"), p);
    ocr_->setChecked(core::setting_bool(config_, "ocr_scanned_pdfs", false));
    place(c, ocr_, 0, 0);
    watch_folders_ =
        new Switch(QStringLiteral("Keep the library up to date while the app is open"), p);
    watch_folders_->setChecked(core::setting_bool(config_, "watch_folders", true));
    place(c, watch_folders_, 8, 0);
  }

  // ---- footer
  QFrame* footer = transparent_frame(this);
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addStretch(1);
  cancel_button_ =
      quiet_button(footer, QStringLiteral("Cancel"), [this] { close(); }, {.width = 110});
  save_button_ = primary_button(footer, QStringLiteral("Save"), [this] { save(); }, {.width = 110});
  row->addWidget(margined(cancel_button_, margins(0, 8, 0, 0)));
  row->addWidget(save_button_);
  stack->addWidget(margined(footer, margins(22, 16)));

  // The probe is delayed so the window can appear first; because the timer is bound to this, it
  // does not fire after the window is destroyed.
  QTimer::singleShot(120, this, [this] { probe_ollama(); });
  raise();
  activateWindow();
}

void SettingsWindow::on_backend(const QString& value) {
  backend_help_->setText(q(backend_help(value.toStdString())));
}

// The value always comes from number(), so it is a whole number despite its type.
void SettingsWindow::on_passages(double value) {
  passages_label_->setText(QStringLiteral("%1 passages").arg(static_cast<long long>(value)));
}

void SettingsWindow::on_max_mb(double value) {
  max_mb_label_->setText(QStringLiteral("%1 MB").arg(static_cast<long long>(value)));
}

void SettingsWindow::show_embed_status() {
  // Said only once the probe has answered, and only while the switch is on.
  const std::string model = core::utf8::strip(embed_model_->text().toStdString()).empty()
                                ? std::string("nomic-embed-text")
                                : core::utf8::strip(embed_model_->text().toStdString());
  bool reachable = false;
  for (const auto& name : installed_models_) {
    // A name matches exactly or with the ":latest" tag, so "nomic-embed-text" is found when Ollama
    // lists "nomic-embed-text:latest".
    reachable |= name == model || name == model + ":latest";
  }
  // Says nothing before the probe answers, while the switch is off, or when the model is present.
  const bool say = probed_ && dense_->isChecked() && !reachable;
  embed_status_->setText(
      say ? QStringLiteral("No embedding model is reachable now, so ranking uses "
                           "words alone.")
          : QString());
  embed_status_->setVisible(say);
}

void SettingsWindow::probe_ollama() {
  workers_.start([window = QPointer<SettingsWindow>(this),
                  url = core::setting_text(config_, "ollama_url", "")](std::stop_token) {
    std::vector<std::string> names;
    try {
      names = core::OllamaBackend(url, "").models();
    } catch (const std::exception& e) {
      shell::log(std::string("[UI] ") + e.what());
    }
    // The names are copied into the delivery, since the worker's vector does not outlive the job.
    deliver<SettingsWindow>(window, [names](SettingsWindow& win) { win.show_models(names); });
  });
}

void SettingsWindow::show_models(const std::vector<std::string>& names) {
  // Records the answer first, so show_embed_status can check the embedding model against it.
  installed_models_ = names;
  probed_ = true;
  show_embed_status();
  // An empty list shows the not-running message, whether the probe failed or Ollama listed no
  // models.
  if (names.empty()) {
    ollama_status_->setText(
        QStringLiteral("Ollama is not running. Answers will quote your documents instead."));
    return;
  }
  std::string line = "Installed: ";
  // Lists at most six names; with eight installed, only the first six are shown.
  for (std::size_t i = 0; i < names.size() && i < 6; ++i) {
    if (i > 0) line += ", ";
    line += names[i];
  }
  ollama_status_->setText(q(line));
}

void SettingsWindow::save() {
  // A selector on which nothing is picked (the stored value was none of its
  // segments) keeps the stored value.
  if (const QString b = backend_seg_->get(); !b.isEmpty())
    config_["answer_backend"] = b.toStdString();
  // Text fields are stored trimmed, and an empty key or model is stored as empty.
  config_["ollama_model"] = trimmed(ollama_model_);
  config_["openrouter_api_key"] = trimmed(openrouter_key_);
  config_["openrouter_model"] = trimmed(openrouter_model_);
  if (const QString l = length_seg_->get(); !l.isEmpty())
    config_["answer_length"] = l.toStdString();
  // Sliders store the number rather than the step index; step 7 of the size slider stores 40.
  config_["passages"] = passages_->number();
  config_["dense_enabled"] = dense_->isChecked();
  const std::string embed = trimmed(embed_model_);
  // An empty embedding model falls back to the same default that show_embed_status assumes.
  config_["embed_model"] = embed.empty() ? std::string("nomic-embed-text") : embed;
  config_["max_file_mb"] = max_mb_->number();
  config_["skip_hidden"] = skip_hidden_->isChecked();
  config_["watch_on_launch"] = watch_->isChecked();
  config_["ocr_scanned_pdfs"] = ocr_->isChecked();
  config_["watch_folders"] = watch_folders_->isChecked();
  // Only Save reaches on_save_, passing the whole edited copy; Cancel closes without it.
  if (on_save_) on_save_(config_);
  close();
}

}  // namespace tarnwick::ui
