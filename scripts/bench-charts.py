#!/usr/bin/env python3
"""Draws the scaling rows of an agent-bench results file as SVG charts beside it, with gnuplot."""
import argparse
import json
import os
import subprocess
import sys


def quoted(text):
    return '"' + text.replace('\\', '\\\\').replace('"', '\\"') + '"'


def script_for(chart, path):
    lines = [
        'set terminal svg size 800,500 dynamic enhanced font "sans,11" background "white"',
        'set output ' + quoted(path),
        'set title ' + quoted(chart['title'] + ' (median; bars: min to max over the rounds)'),
        'set xlabel ' + quoted(chart['x']),
        'set ylabel ' + quoted(chart['y'] + ', log scale'),
        'set logscale x 2',
        'set logscale y 10',
        'set format y "%.0s%c"',
        'set key outside bottom center horizontal',
        'set grid',
    ]
    plots = []
    for index, series in enumerate(chart['series']):
        if not series['points']:
            continue
        block = '$series%d' % index
        lines.append(block + ' << EOD')
        lines.extend('%r %r %r %r' % tuple(point) for point in series['points'])
        lines.append('EOD')
        plots.append('%s using 1:3:2:4 with yerrorlines title %s' % (block, quoted(series['title'])))
    if not plots:
        return None
    lines.append('plot ' + ', '.join(plots))
    return '\n'.join(lines) + '\n'


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument('results', help='the results.json that agent-bench wrote; the charts go beside it')
    arguments = parser.parse_args()
    with open(arguments.results, encoding='utf-8') as file:
        results = json.load(file)
    directory = os.path.dirname(os.path.abspath(arguments.results))
    drawn = []
    for chart in results.get('charts', []):
        path = os.path.join(directory, os.path.basename(chart['file']))
        script = script_for(chart, path)
        if script is None:
            continue
        subprocess.run(['gnuplot'], input=script, text=True, check=True)
        drawn.append(path)
    for path in drawn:
        print('chart: ' + path)
    return 0


if __name__ == '__main__':
    sys.exit(main())
