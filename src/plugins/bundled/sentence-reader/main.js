// Sentence Reader: the reader mode "guided-reading", a text-unit navigator that steps through a
// reflowable book one sentence (the default) or one paragraph at a time, cut with the platform's
// sentence segmenter for the book's language.

const DEFAULTS = { unitId: 'sentence', tapToAdvance: true, scrollToStep: false, showProgress: true, sessionTimer: true };

// The units of one chapter's text: paragraphs are split at blank lines or line ends, sentences by
// Intl.Segmenter; each unit keeps its offsets into the text.
export function segmentUnits(text, unit, language) {
  const units = [];
  const paragraphs = /[^\n]+/g;
  for (let m; (m = paragraphs.exec(text)); ) {
    const start = m.index;
    const paragraph = m[0];
    if (!paragraph.trim()) continue;
    if (unit === 'paragraph') {
      units.push({ start, end: start + paragraph.length, text: paragraph.trim() });
      continue;
    }
    const segmenter = new Intl.Segmenter(language || undefined, { granularity: 'sentence' });
    for (const s of segmenter.segment(paragraph)) {
      if (!s.segment.trim()) continue;
      units.push({ start: start + s.index, end: start + s.index + s.segment.length, text: s.segment.trim() });
    }
  }
  return units;
}

class Navigator {
  constructor(units) {
    this.units = units;
    this.index = 0;
  }
  get current() {
    return this.units[this.index] ?? null;
  }
  get progress() {
    return this.units.length ? (this.index + 1) / this.units.length : 0;
  }
  step(delta) {
    const next = Math.min(this.units.length - 1, Math.max(0, this.index + delta));
    const moved = next !== this.index;
    this.index = next;
    return moved;
  }
  seek(offset) {
    const found = this.units.findIndex((u) => u.end > offset);
    this.index = found < 0 ? Math.max(0, this.units.length - 1) : found;
  }
}

async function readSettings(ctx) {
  const stored = (await ctx.storage.kv.get('settings')) ?? {};
  return { ...DEFAULTS, ...stored };
}

export default {
  activate(ctx) {
    ctx.readerModes.register({
      id: 'guided-reading',
      title: 'Guided reading',
      formats: 'reflowable',
      async start(session) {
        const settings = await readSettings(ctx);
        const text = await session.chapterText();
        const nav = new Navigator(segmentUnits(text, settings.unitId, session.language));
        nav.seek(session.offset ?? 0);
        const startedAt = Date.now();
        const show = () => {
          const unit = nav.current;
          if (!unit) return;
          session.focus({ start: unit.start, end: unit.end });
          if (settings.showProgress) session.status({ progress: nav.progress });
          if (settings.sessionTimer) session.status({ elapsedMs: Date.now() - startedAt });
        };
        const advance = async (delta) => {
          if (nav.step(delta)) return show();
          const moved = delta > 0 ? await session.nextChapter() : await session.previousChapter();
          if (!moved) return;
          nav.units = segmentUnits(await session.chapterText(), settings.unitId, session.language);
          nav.index = delta > 0 ? 0 : Math.max(0, nav.units.length - 1);
          show();
        };
        session.on('next', () => advance(1));
        session.on('previous', () => advance(-1));
        if (settings.tapToAdvance) session.on('tap', () => advance(1));
        if (settings.scrollToStep) session.on('swipe', ({ direction }) => advance(direction === 'back' ? -1 : 1));
        show();
        return { stop: () => session.focus(null) };
      },
    });
  },
};
