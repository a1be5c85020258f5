// Lucide icons by name, drawn from their path data (one import per icon keeps the bundle small).
import Activity from 'lucide/dist/esm/icons/activity.mjs';
import Archive from 'lucide/dist/esm/icons/archive.mjs';
import ArchiveRestore from 'lucide/dist/esm/icons/archive-arrow-up.mjs';
import Calendar from 'lucide/dist/esm/icons/calendar.mjs';
import CalendarClock from 'lucide/dist/esm/icons/calendar-clock.mjs';
import Check from 'lucide/dist/esm/icons/check.mjs';
import ChevronLeft from 'lucide/dist/esm/icons/chevron-left.mjs';
import ChevronRight from 'lucide/dist/esm/icons/chevron-right.mjs';
import CircleAlert from 'lucide/dist/esm/icons/circle-exclamation-point.mjs';
import CircleCheck from 'lucide/dist/esm/icons/circle-check.mjs';
import CircleHelp from 'lucide/dist/esm/icons/circle-question-mark.mjs';
import Clock from 'lucide/dist/esm/icons/clock.mjs';
import Copy from 'lucide/dist/esm/icons/copy.mjs';
import Download from 'lucide/dist/esm/icons/download.mjs';
import FileDown from 'lucide/dist/esm/icons/file-down.mjs';
import FileText from 'lucide/dist/esm/icons/file-text.mjs';
import EyeOff from 'lucide/dist/esm/icons/eye-off.mjs';
import FilePen from 'lucide/dist/esm/icons/file-pen.mjs';
import ExternalLink from 'lucide/dist/esm/icons/external-link.mjs';
import Folder from 'lucide/dist/esm/icons/folder.mjs';
import HardDrive from 'lucide/dist/esm/icons/hard-drive.mjs';
import Fingerprint from 'lucide/dist/esm/icons/fingerprint-pattern.mjs';
import Info from 'lucide/dist/esm/icons/info.mjs';
import KeyRound from 'lucide/dist/esm/icons/key-round.mjs';
import LayoutDashboard from 'lucide/dist/esm/icons/layout-dashboard.mjs';
import LoaderCircle from 'lucide/dist/esm/icons/loader-circle.mjs';
import Lock from 'lucide/dist/esm/icons/lock.mjs';
import LockKeyhole from 'lucide/dist/esm/icons/lock-keyhole.mjs';
import LogIn from 'lucide/dist/esm/icons/log-in.mjs';
import LogOut from 'lucide/dist/esm/icons/log-out.mjs';
import Maximize2 from 'lucide/dist/esm/icons/maximize-2.mjs';
import MessageSquare from 'lucide/dist/esm/icons/message-square.mjs';
import Mic from 'lucide/dist/esm/icons/mic.mjs';
import Minimize2 from 'lucide/dist/esm/icons/minimize-2.mjs';
import NotebookPen from 'lucide/dist/esm/icons/notebook-pen.mjs';
import Palette from 'lucide/dist/esm/icons/palette.mjs';
import Paperclip from 'lucide/dist/esm/icons/paperclip.mjs';
import Pause from 'lucide/dist/esm/icons/pause.mjs';
import Pencil from 'lucide/dist/esm/icons/pencil.mjs';
import Play from 'lucide/dist/esm/icons/play.mjs';
import Rss from 'lucide/dist/esm/icons/rss.mjs';
import Printer from 'lucide/dist/esm/icons/printer.mjs';
import Save from 'lucide/dist/esm/icons/save.mjs';
import Plus from 'lucide/dist/esm/icons/plus.mjs';
import RotateCcw from 'lucide/dist/esm/icons/rotate-ccw.mjs';
import RotateCw from 'lucide/dist/esm/icons/rotate-cw.mjs';
import Search from 'lucide/dist/esm/icons/search.mjs';
import Send from 'lucide/dist/esm/icons/send.mjs';
import Settings from 'lucide/dist/esm/icons/settings.mjs';
import ShieldCheck from 'lucide/dist/esm/icons/shield-check.mjs';
import Sparkles from 'lucide/dist/esm/icons/sparkles.mjs';
import Square from 'lucide/dist/esm/icons/square.mjs';
import TextQuote from 'lucide/dist/esm/icons/text-quote.mjs';
import Trash2 from 'lucide/dist/esm/icons/trash.mjs';
import TriangleAlert from 'lucide/dist/esm/icons/triangle-exclamation-point.mjs';
import Upload from 'lucide/dist/esm/icons/upload.mjs';
import UserRoundPlus from 'lucide/dist/esm/icons/user-round-plus.mjs';
import UserRound from 'lucide/dist/esm/icons/user-round.mjs';
import Users from 'lucide/dist/esm/icons/users.mjs';
import X from 'lucide/dist/esm/icons/x.mjs';
import Bold from 'lucide/dist/esm/icons/letter-b.mjs';
import ChevronDown from 'lucide/dist/esm/icons/chevron-down.mjs';
import Heading from 'lucide/dist/esm/icons/letter-h.mjs';
import History from 'lucide/dist/esm/icons/rotate-ccw-clock.mjs';
import Italic from 'lucide/dist/esm/icons/italic.mjs';
import List from 'lucide/dist/esm/icons/list.mjs';
import ListChecks from 'lucide/dist/esm/icons/list-checks.mjs';
import ListOrdered from 'lucide/dist/esm/icons/list-ordered.mjs';
import Redo2 from 'lucide/dist/esm/icons/redo-2.mjs';
import SpellCheck from 'lucide/dist/esm/icons/spell-check.mjs';
import Undo2 from 'lucide/dist/esm/icons/undo-2.mjs';
import { h } from 'preact';

const icons = {
  activity: Activity, archive: Archive, 'archive-restore': ArchiveRestore, calendar: Calendar, 'calendar-clock': CalendarClock,
  check: Check, 'chevron-left': ChevronLeft, 'chevron-right': ChevronRight, 'file-text': FileText, 'rotate-cw': RotateCw, 'text-quote': TextQuote, 'circle-alert': CircleAlert, 'circle-check': CircleCheck,
  'circle-help': CircleHelp, clock: Clock, copy: Copy, download: Download, 'external-link': ExternalLink, 'eye-off': EyeOff, 'file-pen': FilePen, 'message-square': MessageSquare,
  paperclip: Paperclip, send: Send, 'file-down': FileDown, fingerprint: Fingerprint, folder: Folder, 'hard-drive': HardDrive, info: Info, 'key-round': KeyRound,
  'layout-dashboard': LayoutDashboard, 'loader-circle': LoaderCircle, lock: Lock, 'lock-keyhole': LockKeyhole,
  'log-in': LogIn, 'log-out': LogOut, palette: Palette, 'maximize-2': Maximize2, mic: Mic, 'minimize-2': Minimize2, 'notebook-pen': NotebookPen,
  pause: Pause, pencil: Pencil, play: Play, rss: Rss, plus: Plus, printer: Printer, save: Save, 'rotate-ccw': RotateCcw, search: Search, settings: Settings,
  'shield-check': ShieldCheck, sparkles: Sparkles, square: Square, 'trash-2': Trash2, 'triangle-alert': TriangleAlert,
  upload: Upload, 'user-round': UserRound, 'user-round-plus': UserRoundPlus, users: Users, x: X,
  bold: Bold, 'chevron-down': ChevronDown, heading: Heading, history: History, italic: Italic, list: List, 'list-checks': ListChecks,
  'list-ordered': ListOrdered, 'redo-2': Redo2, 'spell-check': SpellCheck, 'undo-2': Undo2,
};

export function Icon({ name, size = 18, class: className = '' }) {
  const node = icons[name];
  return (
    <svg class={`icon ${className}`} width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor"
      stroke-width={size <= 16 ? 2 : 1.75} stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">
      {node?.map(([tag, attrs], i) => h(tag, { key: i, ...attrs }))}
    </svg>
  );
}
