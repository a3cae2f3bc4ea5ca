/*
 * Turns a unit's registers into metric samples in three stages. profileUnit finds out at
 * identification which registers and channels a unit has, its names and limits, and which register
 * groups are worth reading; readUnit fetches those groups for a probe; addUnitMetrics joins
 * profile and reading into samples. The tables of measures and alerts drive all of these, so a row
 * added there is profiled, read and written without further code. declareDeviceFamilies must have
 * run on an exposition before addUnitMetrics adds to it. A unit counts as up only when every one
 * of its groups was read.
 */
#include "dedar/exporter/UnitMetrics.h"

#include <algorithm>
#include <set>

#include "dedar/tkdm/RegisterHelper.h"

namespace dedar::exporter {

namespace {

// Which channels of a unit a register's metric has.
enum class Channel { Always, Phase, Outlet, Branch, Totals, Neutral, ExternalTemperature };

// One row makes one metric: each channel's value of the register, times scale, becomes a sample of
// family. Rows sharing a family need the same help and type, since the first declaration holds,
// and a fixed label to keep their samples apart.
struct Measure {
  const char* mnemonic;
  const char* family;
  const char* help;
  Channel channel;
  double scale = 1;
  MetricType type = MetricType::Gauge;
  // A fixed label telling apart registers of one family (internal and external temperature).
  const char* label = nullptr;
  const char* labelValue = nullptr;
};

// A kilowatt-hour is 1000 W for 3600 s, so a register value of 2.5 is written as 9000000 joules.
constexpr double kJoulesPerKilowattHour = 3.6e6;
// A register value of 12 is written as 0.012 amperes.
constexpr double kAmperesPerMilliampere = 0.001;

// Built on first use and constant afterwards, so the worker threads of several rings can go
// through it without a lock. Each mnemonic must be a known register, because groupOf looks it up.
const std::vector<Measure>& measures() {
  static const std::vector<Measure> table = {
      {"imcrac", "tkmt_input_current_amperes", "Input current per phase.", Channel::Phase},
      {"imcrpk", "tkmt_input_peak_current_amperes", "Peak input current per phase.", Channel::Phase},
      {"imvoac", "tkmt_input_voltage_volts", "Input voltage per phase.", Channel::Phase},
      {"imvodp", "tkmt_input_minimum_voltage_volts", "Lowest input voltage per phase.", Channel::Phase},
      {"impfac", "tkmt_input_power_factor", "Input power factor per phase.", Channel::Phase},
      {"viwatt", "tkmt_input_power_watts", "Input active power per phase.", Channel::Phase},
      {"vivamp", "tkmt_input_apparent_power_volt_amperes", "Input apparent power per phase.", Channel::Phase},
      {"imkwht", "tkmt_input_energy_joules_total", "Input energy per phase since manufacture.", Channel::Phase,
       kJoulesPerKilowattHour, MetricType::Counter},
      {"omcrac", "tkmt_outlet_current_amperes", "Outlet current.", Channel::Outlet},
      {"omcrpk", "tkmt_outlet_peak_current_amperes", "Peak outlet current.", Channel::Outlet},
      {"omvoac", "tkmt_outlet_voltage_volts", "Outlet voltage.", Channel::Outlet},
      {"ompfac", "tkmt_outlet_power_factor", "Outlet power factor.", Channel::Outlet},
      {"vowatt", "tkmt_outlet_power_watts", "Outlet active power.", Channel::Outlet},
      {"vovamp", "tkmt_outlet_apparent_power_volt_amperes", "Outlet apparent power.", Channel::Outlet},
      {"omkwht", "tkmt_outlet_energy_joules_total", "Outlet energy since manufacture.", Channel::Outlet,
       kJoulesPerKilowattHour, MetricType::Counter},
      {"brcrac", "tkmt_branch_current_amperes", "Branch current.", Channel::Branch},
      {"brcrpk", "tkmt_branch_peak_current_amperes", "Peak branch current.", Channel::Branch},
      {"brvoac", "tkmt_branch_voltage_volts", "Branch voltage.", Channel::Branch},
      {"brvodp", "tkmt_branch_minimum_voltage_volts", "Lowest branch voltage.", Channel::Branch},
      {"brpfac", "tkmt_branch_power_factor", "Branch power factor.", Channel::Branch},
      {"brwatt", "tkmt_branch_power_watts", "Branch active power.", Channel::Branch},
      {"brvamp", "tkmt_branch_apparent_power_volt_amperes", "Branch apparent power.", Channel::Branch},
      {"brkwht", "tkmt_branch_energy_joules_total", "Branch energy since manufacture.", Channel::Branch,
       kJoulesPerKilowattHour, MetricType::Counter},
      {"tocrac", "tkmt_total_current_amperes", "Total current of the unit.", Channel::Totals},
      {"tocrpk", "tkmt_total_peak_current_amperes", "Peak total current of the unit.", Channel::Totals},
      {"tovoac", "tkmt_total_voltage_volts", "Total voltage of the unit.", Channel::Totals},
      {"tovodp", "tkmt_total_minimum_voltage_volts", "Lowest total voltage of the unit.", Channel::Totals},
      {"topfac", "tkmt_total_power_factor", "Total power factor of the unit.", Channel::Totals},
      {"towatt", "tkmt_total_power_watts", "Total active power of the unit.", Channel::Totals},
      {"tovamp", "tkmt_total_apparent_power_volt_amperes", "Total apparent power of the unit.", Channel::Totals},
      {"tokwht", "tkmt_total_energy_joules_total", "Total energy of the unit since manufacture.",
       Channel::Totals, kJoulesPerKilowattHour, MetricType::Counter},
      {"toneut", "tkmt_neutral_current_amperes", "Neutral current.", Channel::Neutral},
      {"tonepk", "tkmt_neutral_peak_current_amperes", "Peak neutral current.", Channel::Neutral},
      // The unit counts residual current in milliamperes.
      {"torcsc", "tkmt_residual_current_amperes", "Residual current.", Channel::Neutral, kAmperesPerMilliampere},
      {"torcpk", "tkmt_residual_peak_current_amperes", "Peak residual current.", Channel::Neutral,
       kAmperesPerMilliampere},
      {"pditem", "tkmt_temperature_celsius", "Temperature.", Channel::Always, 1, MetricType::Gauge, "sensor",
       "internal"},
      {"pdetem", "tkmt_temperature_celsius", "Temperature.", Channel::ExternalTemperature, 1, MetricType::Gauge,
       "sensor", "external"},
      {"pdinpk", "tkmt_peak_temperature_celsius", "Highest temperature.", Channel::Always, 1, MetricType::Gauge,
       "sensor", "internal"},
      {"pdexpk", "tkmt_peak_temperature_celsius", "Highest temperature.", Channel::ExternalTemperature, 1,
       MetricType::Gauge, "sensor", "external"},
      {"ssstat", "tkmt_device_status_code", "The unit's status code (0 when all is well).", Channel::Always},
  };
  return table;
}

// The alert registers of the system status group, with the alert label they get.
const std::vector<std::pair<const char*, const char*>>& alerts() {
  // The rows share one family and differ in their alert label. Only the first channel of these
  // registers is read.
  static const std::vector<std::pair<const char*, const char*>> table = {
      {"ssttri", "temperature"},         {"ssitri", "input_current"},      {"ssotri", "output_current"},
      {"ssvtri", "input_voltage"},       {"ssftri", "output_current_drop"}, {"ssicda", "input_current_drop"},
      {"sssnsa", "sensor_change"},       {"ssovda", "outlet_voltage_drop"}, {"ssbtri", "branch_current"},
      {"ssbvda", "branch_voltage_drop"}, {"ssbcda", "branch_current_drop"}, {"ssbtrv", "branch_voltage"},
      {"ssntri", "neutral_current"},     {"ssrtri", "residual_current"},   {"ssshwa", "hardware"},
  };
  return table;
}

// Limits from the settings group, read once per identification.
const std::vector<Measure>& limits() {
  // These rows go through addMeasure like the others, but with the values kept in the profile
  // instead of a probe's reading.
  static const std::vector<Measure> table = {
      {"stimcm", "tkmt_input_current_limit_amperes", "Input current above which the unit raises an alert.",
       Channel::Phase},
      {"stomcm", "tkmt_outlet_current_limit_amperes", "Outlet current above which the unit raises an alert.",
       Channel::Outlet},
  };
  return table;
}

constexpr const char* kSensorFamily = "tkmt_sensor_value";
constexpr const char* kAlertFamily = "tkmt_alert";

// The number of channels to loop over for a measure. Optional parts such as totals or neutral
// count as 0 or 1, so the callers need no special case: a unit without a neutral simply gets no
// neutral samples.
size_t channels(const UnitProfile& profile, Channel channel) {
  switch (channel) {
    case Channel::Phase:
      return profile.phases;
    case Channel::Outlet:
      return profile.outlets;
    case Channel::Branch:
      return profile.branches;
    case Channel::Totals:
      return profile.totals ? 1 : 0;
    case Channel::Neutral:
      return profile.neutral ? 1 : 0;
    case Channel::ExternalTemperature:
      return profile.externalTemperature ? 1 : 0;
    default:
      return 1;
  }
}

// A channel's value (channel 0 of a scalar register is the value itself); nullopt
// when the unit sent none.
std::optional<Value> channelValue(const RegisterValues& values, const std::string& mnemonic, size_t channel) {
  auto found = values.find(mnemonic);
  if (found == values.end() || found->second.isNull()) return std::nullopt;
  // A register with a single value is treated as a list of one, so higher channels get nothing
  // rather than a repeat of the same value.
  if (!found->second.isList()) {
    if (channel == 0) return found->second;
    return std::nullopt;
  }
  const auto& list = found->second.list();
  // The unit may send fewer entries than its profile has channels; the surplus channels then have
  // no value.
  if (channel >= list.size() || list[channel].isNull()) return std::nullopt;
  return list[channel];
}

// A missing value stays nullopt instead of becoming 0, so the sample is left out and a gap cannot
// be mistaken for a measured zero.
std::optional<double> channelNumber(const RegisterValues& values, const std::string& mnemonic, size_t channel) {
  auto value = channelValue(values, mnemonic, channel);
  if (!value) return std::nullopt;
  return value->toDecimal();
}

// Missing values and values without a text both give an empty string, which the callers take as
// "no name" and fall back on another register.
std::string channelText(const RegisterValues& values, const std::string& mnemonic, size_t channel) {
  auto value = channelValue(values, mnemonic, channel);
  if (!value) return "";
  return value->toText().value_or("");
}

// Reads a count and keeps it between 0 and most: with most = 54, a value of 60 gives 54, 2.9 gives
// 2, and -1 or no value gives 0. The sign is tested before the cast, as converting a negative
// double to size_t is undefined. The bound also limits the loops over channels.
size_t wholeOr0(const RegisterValues& values, const std::string& mnemonic, size_t most) {
  auto number = channelNumber(values, mnemonic, 0);
  if (!number || *number < 0) return 0;
  return std::min(static_cast<size_t>(*number), most);
}

// The mnemonic must be in the register list, because the result of the lookup is dereferenced
// directly.
const std::string& groupOf(const std::string& mnemonic) { return registerLookup(mnemonic)->Group; }

// Texts padded by the unit come trimmed.
std::string trimmed(std::string text) {
  // The length 2 is needed: without it the set would end at its NUL and hold the blank alone. Only
  // the end is cut, so "Rack 1" followed by blanks and NULs gives "Rack 1", and a text of nothing
  // but padding gives "".
  const auto end = text.find_last_not_of(std::string(" \0", 2));
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// Every sample of a unit carries these two labels, so any metric can be joined with
// tkmt_device_info in a query.
Labels unitLabels(const UnitProfile& profile) { return {{"uid", profile.uid}, {"unit", std::to_string(profile.unit)}}; }

// Channels count from 0 in the code and from 1 in the labels, so index 0 of an outlet measure
// becomes outlet="1". Totals, neutral and temperatures get no channel number.
Labels channelLabels(const UnitProfile& profile, const Measure& measure, size_t channel) {
  Labels labels = unitLabels(profile);
  const std::string number = std::to_string(channel + 1);
  switch (measure.channel) {
    case Channel::Phase:
      labels.emplace_back("phase", number);
      break;
    case Channel::Outlet:
      labels.emplace_back("outlet", number);
      labels.emplace_back("outlet_name", channel < profile.outletNames.size() ? profile.outletNames[channel] : "");
      break;
    case Channel::Branch:
      labels.emplace_back("branch", number);
      break;
    default:
      break;
  }
  if (measure.label) labels.emplace_back(measure.label, measure.labelValue);
  return labels;
}

// A sample needs three things: the register is readable on this unit, the profile has the channel,
// and the unit sent a number for it. Whichever is missing, the sample is left out without an
// error.
void addMeasure(Exposition& out, const UnitProfile& profile, const Measure& measure, const RegisterValues& values) {
  if (!profile.has(measure.mnemonic)) return;
  for (size_t channel = 0; channel < channels(profile, measure.channel); ++channel) {
    if (auto number = channelNumber(values, measure.mnemonic, channel))
      out.sample(measure.family, channelLabels(profile, measure, channel), *number * measure.scale);
  }
}

}  // namespace

bool UnitProfile::has(const std::string& mnemonic) const {
  return std::find(readable.begin(), readable.end(), mnemonic) != readable.end();
}

// Fills in what names the unit, without its registers. Nothing here sets profiled; profileUnit
// returns such a bare profile when a read it depends on fails.
UnitProfile unitIdentity(const DevicePtr& device) {
  UnitProfile profile;
  profile.device = device;
  profile.ip = device->ip();
  profile.unit = device->unitAddress().value_or(0);
  // A device without a uid of its own gets one from its place, such as the ip followed by "#3" for
  // unit 3.
  profile.uid = device->getUid().value_or(profile.ip + "#" + std::to_string(profile.unit));
  profile.hardwareId = device->hardwareId().value_or("");
  profile.kind = device->devType();
  return profile;
}

// The firmware and serial number may be missing without harm. Once a configuration, settings or
// outlet name group cannot be read, the bare identity is returned instead of a half-filled
// profile, whose channel counts would be wrong until the next identification.
UnitProfile profileUnit(const DevicePtr& device) {
  UnitProfile profile = unitIdentity(device);
  if (auto firmware = device->readValue("idfwvs")) profile.firmware = firmware->toText().value_or("");
  if (device->devType() == "portal") {  // a bridge: identity and reachability only
    profile.profiled = true;
    return profile;
  }
  if (auto serial = device->readValue("idsnbr")) profile.serial = trimmed(serial->toText().value_or(""));

  // The groups whose registers matter here: those of the tables, of the counts and limits, and of
  // the outlet and sensor names. Registers of other groups do not enter readable, and has is false
  // for them.
  std::set<std::string> groups = {"configuration", "settings", groupOf("stolnm")};
  for (const auto& measure : measures()) groups.insert(groupOf(measure.mnemonic));
  for (const auto& [mnemonic, alert] : alerts()) groups.insert(groupOf(mnemonic));
  for (const char* mnemonic : {"snsval", "snstyp", "snsnme", "snsenm", "exolnm"}) groups.insert(groupOf(mnemonic));
  // This has to come before the first call of has below, which searches the list filled here.
  for (const auto& reg : Registers()) {
    if (groups.count(reg.Group) && reg.Read != "-" && device->canReadRegister(reg))
      profile.readable.push_back(reg.Mnemonic);
  }

  auto configuration = device->read("configuration", Scope::Group, false);
  auto settings = device->read("settings", Scope::Group, false);
  if (!configuration || !settings) return unitIdentity(device);
  // A count register the unit does not have gives 0 channels, which later drops the measures of
  // that kind.
  profile.phases = profile.has("cfnrph") ? wholeOr0(*configuration, "cfnrph", 3) : 0;
  profile.outlets = profile.has("cfnrmo") ? wholeOr0(*configuration, "cfnrmo", 54) : 0;
  profile.branches = profile.has("cfnrbr") ? wholeOr0(*configuration, "cfnrbr", 18) : 0;
  profile.sensors = profile.has("cfnres") ? wholeOr0(*configuration, "cfnres", 16) : 0;
  profile.totals = profile.has("cfnrto") && wholeOr0(*configuration, "cfnrto", 1) > 0;
  profile.neutral = profile.has("cfnrne") && wholeOr0(*configuration, "cfnrne", 1) > 0;
  profile.externalTemperature = profile.has("cfnrte") && wholeOr0(*configuration, "cfnrte", 16) > 0;
  profile.name = trimmed(channelText(*settings, "stdvnm", 0));
  // Kept in the profile, so probes do not read the settings group for them. A register added to
  // limits() must be named here as well, or it gets no samples.
  for (const char* limit : {"stimcm", "stomcm"}) {
    if (auto found = settings->find(limit); found != settings->end()) profile.limits[limit] = found->second;
  }

  // Read only when there are outlets to name and the unit has the register, which saves an
  // exchange on the others.
  std::optional<RegisterValues> extended;
  if (profile.outlets > 0 && profile.has("exolnm")) {
    extended = device->read(groupOf("exolnm"), Scope::Group, false);
    if (!extended) return unitIdentity(device);
  }
  // The name from exolnm wins and the one from stolnm fills in where it is empty. An outlet
  // without a name still adds an empty entry, so that the index in outletNames stays the channel
  // number.
  for (size_t outlet = 0; outlet < profile.outlets; ++outlet) {
    std::string name = extended ? trimmed(channelText(*extended, "exolnm", outlet)) : "";
    if (name.empty()) name = trimmed(channelText(*settings, "stolnm", outlet));
    profile.outletNames.push_back(name);
  }

  // The groups a probe reads, in address order: only those with a metric the unit has.
  std::set<std::string> wanted;
  for (const auto& measure : measures()) {
    // Having the register is not enough: a unit with branch registers but 0 branches would
    // otherwise have that group read on each probe for nothing.
    if (profile.has(measure.mnemonic) && channels(profile, measure.channel) > 0) wanted.insert(groupOf(measure.mnemonic));
  }
  for (const auto& [mnemonic, alert] : alerts()) {
    if (profile.has(mnemonic)) wanted.insert(groupOf(mnemonic));
  }
  if (profile.sensors > 0 && profile.has("snsval")) wanted.insert(groupOf("snsval"));
  // erase returns 1 only when the first register of a wanted group comes up, so each group is
  // added once and in the order of the register list.
  for (const auto& reg : Registers()) {
    if (wanted.erase(reg.Group)) profile.groups.push_back(reg.Group);
  }
  // Set last, when nothing can fail any more; readUnit does not read a unit without it.
  profile.profiled = true;
  return profile;
}

UnitReading readUnit(const UnitProfile& profile) {
  UnitReading reading;
  // A unit kept in the list after it went missing has no device and is reported as down without
  // any exchange on the ring.
  if (!profile.device || !profile.profiled) return reading;
  if (profile.kind == "portal") {
    // Only whether a value came back counts; the value itself is not used.
    reading.up = profile.device->communicator()->read("idfwvs", Scope::Single, 0).has_value();
    return reading;
  }
  for (const auto& group : profile.groups) {
    auto values = profile.device->read(group, Scope::Group, false);
    // The first group that fails ends the read, which spares a silent unit the time-outs of the
    // rest. The groups already read are not shown, as addUnitMetrics stops at a unit that is not
    // up.
    if (!values) return reading;
    reading.groups[group] = std::move(*values);
  }
  // Reached only after the last group.
  reading.up = true;
  return reading;
}

// A family with two rows, such as the temperatures, is declared twice, and the second call changes
// nothing. Families are declared whether or not a unit has samples for them.
void declareDeviceFamilies(Exposition& out) {
  out.family("tkmt_device_info", "Identity of a unit: kind, serial number, firmware and name.", MetricType::Gauge);
  out.family("tkmt_device_up", "Whether the unit answered this probe.", MetricType::Gauge);
  for (const auto& measure : measures()) out.family(measure.family, measure.help, measure.type);
  for (const auto& limit : limits()) out.family(limit.family, limit.help, limit.type);
  out.family(kSensorFamily, "Value of an attached sensor, in the unit of its type.", MetricType::Gauge);
  out.family(kAlertFamily, "Whether the unit raises this alert.", MetricType::Gauge);
}

// A null reading means the unit has not been read yet and is treated as down. Both that and a
// failed reading still give the info and up samples, so the unit stays visible with tkmt_device_up
// at 0.
void addUnitMetrics(Exposition& out, const UnitProfile& profile, const UnitReading* reading) {
  const bool up = reading && reading->up;
  Labels info = {{"uid", profile.uid},           {"ip", profile.ip},
                 {"unit", std::to_string(profile.unit)}, {"kind", profile.kind},
                 {"serial", profile.serial},     {"firmware", profile.firmware},
                 {"name", profile.name},         {"hwid", profile.hardwareId}};
  // The value is a constant 1, as the information is in the labels.
  out.sample("tkmt_device_info", info, 1);
  out.sample("tkmt_device_up", unitLabels(profile), up ? 1 : 0);
  if (!up) return;

  for (const auto& measure : measures()) {
    // A group that profileUnit found not worth reading is absent from the reading, so its measures
    // are passed over.
    auto group = reading->groups.find(groupOf(measure.mnemonic));
    if (group != reading->groups.end()) addMeasure(out, profile, measure, group->second);
  }
  // These values date from the last identification, so a limit changed on the unit shows up after
  // the next one.
  for (const auto& limit : limits()) addMeasure(out, profile, limit, profile.limits);

  if (profile.has("snsval")) {
    auto group = reading->groups.find(groupOf("snsval"));
    // The condition also covers a reading without the sensor group, in which case the loop does
    // not run.
    for (size_t sensor = 0; group != reading->groups.end() && sensor < profile.sensors; ++sensor) {
      auto number = channelNumber(group->second, "snsval", sensor);
      // A sensor without a value is skipped but keeps its position: if the second of three is
      // silent, the others are still sensors 1 and 3.
      if (!number) continue;
      // As with the outlets, one name register is preferred and the other fills in where it is
      // empty. Names and types are looked up in the group already read for the values.
      std::string name = profile.has("snsenm") ? trimmed(channelText(group->second, "snsenm", sensor)) : "";
      if (name.empty()) name = trimmed(channelText(group->second, "snsnme", sensor));
      Labels labels = unitLabels(profile);
      labels.emplace_back("sensor", std::to_string(sensor + 1));
      labels.emplace_back("sensor_type", trimmed(channelText(group->second, "snstyp", sensor)));
      labels.emplace_back("sensor_name", name);
      out.sample(kSensorFamily, labels, *number);
    }
  }

  for (const auto& [mnemonic, alert] : alerts()) {
    if (!profile.has(mnemonic)) continue;
    auto group = reading->groups.find(groupOf(mnemonic));
    if (group == reading->groups.end()) continue;
    if (auto number = channelNumber(group->second, mnemonic, 0)) {
      Labels labels = unitLabels(profile);
      labels.emplace_back("alert", alert);
      // Any value other than 0 becomes 1. An alert that is not raised is written as 0 rather than
      // left out, so it can be told from one the unit does not have.
      out.sample(kAlertFamily, labels, *number != 0 ? 1 : 0);
    }
  }
}

}  // namespace dedar::exporter
