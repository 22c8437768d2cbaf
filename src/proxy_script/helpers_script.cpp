#include "proxy_script/helpers_script.h"

namespace proxy_script {

// The helpers follow their public descriptions. Where those leave a choice:
// host names compare without regard to case; a range whose start comes after
// its end wraps (FRI to MON, DEC to FEB, 22 h to 2 h) except when it names
// years; day and date ranges include both ends, time ranges run from their
// start up to their end, not including it (timeRange(9, 17) holds from
// 9:00:00 to 16:59:59; timeRange(12, 12) for the hour from noon); a trailing
// "GMT"
// argument means universal time, local time otherwise; arguments that fit no
// form give false.
const std::string_view helpersScript = R"js(function (global, now) {
  'use strict';
  var DAYS = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
  var MONTHS = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN',
                'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
  var dnsResolve = global.dnsResolve;
  var dnsResolveEx = global.dnsResolveEx;

  function lower(text) { return String(text).toLowerCase(); }

  // The four numbers of a dotted IPv4 address, or null.
  function dotted(text) {
    var m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(text));
    if (!m) return null;
    var parts = [Number(m[1]), Number(m[2]), Number(m[3]), Number(m[4])];
    for (var i = 0; i < 4; i++) if (parts[i] > 255) return null;
    return parts;
  }

  global.isPlainHostName = function (host) { return String(host).indexOf('.') < 0; };

  global.dnsDomainIs = function (host, domain) {
    host = lower(host);
    domain = lower(domain);
    return host.length >= domain.length &&
        host.substring(host.length - domain.length) === domain;
  };

  global.localHostOrDomainIs = function (host, hostdom) {
    host = lower(host);
    hostdom = lower(hostdom);
    return host === hostdom || (host.indexOf('.') < 0 && hostdom.indexOf(host + '.') === 0);
  };

  global.dnsDomainLevels = function (host) { return String(host).split('.').length - 1; };

  global.isResolvable = function (host) { return dnsResolve(host) !== null; };
  global.isResolvableEx = function (host) { return dnsResolveEx(host) !== ''; };

  global.convert_addr = function (ipaddr) {
    var p = dotted(ipaddr);
    if (!p) return 0;
    return ((p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]) >>> 0;
  };

  global.isInNet = function (host, pattern, mask) {
    var address = dotted(host) ? String(host) : dnsResolve(host);
    var a = address === null ? null : dotted(address);
    var p = dotted(pattern), m = dotted(mask);
    if (!a || !p || !m) return false;
    for (var i = 0; i < 4; i++) if ((a[i] & m[i]) !== (p[i] & m[i])) return false;
    return true;
  };

  global.getClientVersion = function () { return '1.0'; };

  // The arguments of a date or time helper without a trailing "GMT", and
  // the clock fields it reads.
  function clockFor(args) {
    var list = Array.prototype.slice.call(args);
    var gmt = list.length > 0 && String(list[list.length - 1]).toUpperCase() === 'GMT';
    if (gmt) list.pop();
    var d = new Date(now());
    return {
      args: list,
      day: gmt ? d.getUTCDay() : d.getDay(),
      date: gmt ? d.getUTCDate() : d.getDate(),
      month: gmt ? d.getUTCMonth() : d.getMonth(),
      year: gmt ? d.getUTCFullYear() : d.getFullYear(),
      hours: gmt ? d.getUTCHours() : d.getHours(),
      minutes: gmt ? d.getUTCMinutes() : d.getMinutes(),
      seconds: gmt ? d.getUTCSeconds() : d.getSeconds()
    };
  }

  function within(value, start, end, wraps) {
    if (start <= end) return start <= value && value <= end;
    return wraps && (value >= start || value <= end);
  }

  global.weekdayRange = function () {
    var c = clockFor(arguments);
    if (c.args.length < 1 || c.args.length > 2) return false;
    var first = DAYS.indexOf(String(c.args[0]).toUpperCase());
    var last = c.args.length === 2 ? DAYS.indexOf(String(c.args[1]).toUpperCase()) : first;
    if (first < 0 || last < 0) return false;
    return within(c.day, first, last, true);
  };

  // 'd' for a day of the month, 'm' for a month name, 'y' for a year.
  function dateField(value) {
    if (typeof value === 'string') {
      var month = MONTHS.indexOf(value.toUpperCase());
      if (month >= 0) return {kind: 'm', value: month};
      if (!/^\d+$/.test(value)) return null;
    }
    var n = Number(value);
    if (n !== Math.floor(n)) return null;
    if (n >= 1 && n <= 31) return {kind: 'd', value: n};
    if (n > 31 && n < 100000) return {kind: 'y', value: n};
    return null;
  }

  global.dateRange = function () {
    var c = clockFor(arguments);
    var n = c.args.length;
    if (n !== 1 && n !== 2 && n !== 4 && n !== 6) return false;
    var half = n === 1 ? 1 : n / 2;
    var kinds = '', start = 0, end = 0;
    for (var i = 0; i < half; i++) {
      var a = dateField(c.args[i]), b = dateField(c.args[n === 1 ? i : i + half]);
      if (!a || !b || a.kind !== b.kind) return false;
      kinds += a.kind;
    }
    if (['d', 'm', 'y', 'dm', 'my', 'dmy'].indexOf(kinds) < 0) return false;
    // Each side as one number, years before months before days.
    function key(get) {
      var k = 0;
      if (kinds.indexOf('y') >= 0) k += get('y') * 10000;
      if (kinds.indexOf('m') >= 0) k += get('m') * 100;
      if (kinds.indexOf('d') >= 0) k += get('d');
      return k;
    }
    function side(offset) {
      return function (kind) { return dateField(c.args[offset + kinds.indexOf(kind)]).value; };
    }
    var today = {d: c.date, m: c.month, y: c.year};
    start = key(side(0));
    end = key(side(n === 1 ? 0 : half));
    return within(key(function (kind) { return today[kind]; }), start, end,
                  kinds.indexOf('y') < 0);
  };

  global.timeRange = function () {
    var c = clockFor(arguments);
    var a = c.args.map(Number);
    for (var i = 0; i < a.length; i++) if (a[i] !== Math.floor(a[i])) return false;
    var value, start, end;
    if (a.length === 1) return c.hours === a[0];
    if (a.length === 2) {
      value = c.hours; start = a[0]; end = a[1];
    } else if (a.length === 4) {
      value = c.hours * 60 + c.minutes; start = a[0] * 60 + a[1]; end = a[2] * 60 + a[3];
    } else if (a.length === 6) {
      value = c.hours * 3600 + c.minutes * 60 + c.seconds;
      start = a[0] * 3600 + a[1] * 60 + a[2];
      end = a[3] * 3600 + a[4] * 60 + a[5];
    } else {
      return false;
    }
    if (start === end) return value === start;
    if (start < end) return start <= value && value < end;
    return value >= start || value < end;
  };
})js";

}  // namespace proxy_script
