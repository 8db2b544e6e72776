#!/usr/bin/env python3
"""Draws a timeline that agent-trace wrote (--chrome-trace, the Trace Event Format) as an SVG picture: one line
per event in time order, with its time, its process and thread, a mark on the run's time axis in the colour of
its level, and its name."""
import argparse
import html
import json
import sys

LEVEL_COLOURS = {
    'critical': '#c0392b',
    'error': '#e67e22',
    'warning': '#d4ac0d',
    'information': '#2e86c1',
    'verbose': '#7f8c8d',
    'always': '#6c3483',
    'lost': '#000000',
}
ROW = 18
TOP = 58
TIME_X = 10
TRACK_X = 100
AXIS_X = 330
AXIS_WIDTH = 260
NAME_X = AXIS_X + AXIS_WIDTH + 16
CHARACTER = 6.6  # width of one character of the 11-pixel monospace font


def load(path):
    # A run that was killed leaves the array without its closing bracket: viewers load that, and so does this.
    with open(path, encoding='utf-8') as file:
        text = file.read().rstrip()
    try:
        document = json.loads(text)
    except json.JSONDecodeError:
        document = json.loads(text.rstrip(',') + ']')
    return document['traceEvents'] if isinstance(document, dict) else document


def tracks_and_events(records):
    processes, threads, events = {}, {}, []
    for record in records:
        if record.get('ph') == 'M' and record.get('name') == 'process_name':
            processes[record['pid']] = record['args']['name']
        elif record.get('ph') == 'M' and record.get('name') == 'thread_name':
            threads[(record['pid'], record['tid'])] = record['args']['name']
        elif record.get('ph') == 'i':
            events.append(record)
    events.sort(key=lambda event: float(event['ts']))
    return processes, threads, events


def level_of(event):
    categories = event.get('cat', '').split(',')
    return categories[-1] if categories else ''


def draw(records, title, limit):
    processes, threads, events = tracks_and_events(records)
    if limit:
        events = events[:limit]
    if not events:
        sys.exit('timeline-svg.py: the timeline holds no events')
    start = float(events[0]['ts'])
    span = max(float(events[-1]['ts']) - start, 1.0)
    longest = max(len(event['name']) for event in events)
    width = int(NAME_X + CHARACTER * min(longest, 80) + 20)
    height = TOP + ROW * len(events) + 40
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'font-family="DejaVu Sans Mono, monospace" font-size="11">',
        f'<rect width="{width}" height="{height}" fill="white"/>',
        f'<text x="{TIME_X}" y="20" font-size="14" font-weight="bold">{html.escape(title)}</text>',
        f'<text x="{TIME_X}" y="{TOP - 14}" fill="#555">time (ms)</text>',
        f'<text x="{TRACK_X}" y="{TOP - 14}" fill="#555">process / thread</text>',
        f'<text x="{AXIS_X}" y="{TOP - 14}" fill="#555">0</text>',
        f'<text x="{AXIS_X + AXIS_WIDTH}" y="{TOP - 14}" fill="#555" text-anchor="end">{span / 1000:.1f} ms</text>',
        f'<text x="{NAME_X}" y="{TOP - 14}" fill="#555">event (colour: level)</text>',
    ]
    lanes = {}
    for index, event in enumerate(events):
        y = TOP + ROW * index
        offset = float(event['ts']) - start
        x = AXIS_X + AXIS_WIDTH * offset / span
        key = (event.get('pid', 0), event.get('tid', 0))
        lane = lanes.setdefault(key, len(lanes))
        if lane % 2 == 0:
            out.append(f'<rect x="{TRACK_X - 4}" y="{y - 12}" width="{AXIS_X - TRACK_X}" height="{ROW}" '
                       f'fill="#f4f6f7"/>')
        process = processes.get(key[0], f'process {key[0]}')
        thread = threads.get(key, f'thread {key[1]}')
        track = process if thread.split(' ')[-1] == str(key[0]) else f'{process} / {thread.split(" ")[-1]}'
        colour = LEVEL_COLOURS.get(level_of(event), '#333333')
        out.append(f'<text x="{TIME_X}" y="{y}">{offset / 1000:9.3f}</text>')
        out.append(f'<text x="{TRACK_X}" y="{y}">{html.escape(track[:36])}</text>')
        out.append(f'<line x1="{AXIS_X}" y1="{y - 4}" x2="{AXIS_X + AXIS_WIDTH}" y2="{y - 4}" stroke="#ddd"/>')
        out.append(f'<circle cx="{x:.1f}" cy="{y - 4}" r="4" fill="{colour}"/>')
        name = event['name'] if len(event['name']) <= 80 else event['name'][:77] + '...'
        out.append(f'<text x="{NAME_X}" y="{y}" fill="{colour}">{html.escape(name)}</text>')
    legend_y = TOP + ROW * len(events) + 20
    x = TIME_X
    for level in ('critical', 'error', 'warning', 'information', 'verbose'):
        out.append(f'<circle cx="{x + 4}" cy="{legend_y - 4}" r="4" fill="{LEVEL_COLOURS[level]}"/>')
        out.append(f'<text x="{x + 12}" y="{legend_y}">{level}</text>')
        x += 12 + CHARACTER * (len(level) + 3)
    out.append('</svg>')
    return '\n'.join(out) + '\n'


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument('timeline', help='the JSON file agent-trace --chrome-trace wrote')
    parser.add_argument('svg', help='the picture to write')
    parser.add_argument('--title', default='agent-trace timeline')
    parser.add_argument('--limit', type=int, default=0, help='draw only the first N events')
    arguments = parser.parse_args()
    picture = draw(load(arguments.timeline), arguments.title, arguments.limit)
    with open(arguments.svg, 'w', encoding='utf-8') as file:
        file.write(picture)


if __name__ == '__main__':
    main()
