// The tables between stored names and enumeration values (built once at start-up, read-only
// afterwards, so any thread may read them) and the read and write rules over one store.
#pragma once

#include <QMap>
#include <QSettings>
#include <QString>

namespace settingsenums {

using Table = QMap<int, QString>;

extern const Table render_backend_values;
extern const Table intensities;
extern const Table resolutions;
extern const QMap<int, int> fps_values;
extern const Table codecs;
extern const Table decoder_values;
extern const Table placebo_preset_values;
extern const Table window_type_values;
extern const Table disconnect_action_values;
extern const Table suspend_action_values;
extern const Table placebo_upscaler_values;
extern const Table placebo_downscaler_values;
extern const Table placebo_frame_mixer_values;
extern const Table placebo_deband_preset_values;
extern const Table placebo_sigmoid_preset_values;
extern const Table placebo_color_adjustment_preset_values;
extern const Table placebo_peak_detection_preset_values;
extern const Table placebo_color_mapping_preset_values;
extern const Table placebo_gamut_mapping_function_values;
extern const Table placebo_tone_mapping_function_values;
extern const Table placebo_tone_mapping_metadata_values;

// The first value whose name equals the stored text exactly; the default otherwise.
int Read(const QSettings &store, const QString &key, const Table &table, int def);

}  // namespace settingsenums
