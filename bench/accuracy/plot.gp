# Plots of the accuracy bench. Call with
#   gnuplot -e "dir='RESULTS'; out='PNGDIR'; before='BEFORE.csv'" plot.gp
# RESULTS holds accuracy.csv and limits.gp as ac-accuracy wrote them; BEFORE.csv is the
# frequency sweep of the engine whose coefficient table covered 49-51 Hz only (kept in
# bench/accuracy/results/frequency-49-51-table.csv), drawn next to today's.

load dir.'/limits.gp'
csv = dir.'/accuracy.csv'
set datafile separator comma
set datafile columnheaders
set terminal pngcairo size 1000,1150 font 'DejaVu Sans,10' noenhanced
set grid xtics ytics mxtics
set key below horizontal maxrows 2 samplen 2 width 1

# A row of the sweep and series asked for, else no point.
sel(sw, se) = (strcol('sweep') eq sw && strcol('series') eq se)
x_if(sw, se) = sel(sw, se) ? column('x') : NaN
# The reading drawn: the interval with the largest error, of every start phase of the load.
worst(mn, mx) = abs(mn) > abs(mx) ? mn : mx
# A gap in a line wherever the filter drops a row would cut the line at every other
# series' rows; the sweeps are written series by series, so the rows of one series are
# contiguous and 'lines' joins them.

ib_arrow = 'set arrow 1 from rated_pct_fs, graph 0 to rated_pct_fs, graph 1 nohead dt 3 lc rgb "gray40"; set label 1 "Ib = In = 5 A" at rated_pct_fs, graph 0.96 offset 0.5,0 tc rgb "gray40"'

cur_xlabel = sprintf('current, %% of full scale (100 %% = %.2f A rms = Imax, log scale)', fs_amps)

# ---- Active power against current ----------------------------------------------------------
set output out.'/accuracy-active.png'
set multiplot layout 2,1 title sprintf('Active-power error against current at 230 V, 50 Hz (12-bit codes, DC offset +3/-2 counts; worst of 20 intervals at 8 start phases, bars: min..max)')
set logscale x
set xrange [0.15:130]
set yrange [-3:3]
set ylabel 'active-power error, %'
set xlabel cur_xlabel
eval ib_arrow
set title 'PF 1'
plot \
  $c1_pf1 using 1:2 with lines lw 2 lc rgb '#d62728' title 'IEC 62053-21 class 1', \
  $c1_pf1 using 1:(-$2) with lines lw 2 lc rgb '#d62728' notitle, \
  $s05_pf1 using 1:2 with lines lw 2 dt 2 lc rgb '#9467bd' title 'IEC 62053-22 class 0.5S', \
  $s05_pf1 using 1:(-$2) with lines lw 2 dt 2 lc rgb '#9467bd' notitle, \
  csv using (x_if('current','pf1')):(worst(column('err_p_min'), column('err_p_max'))):(column('err_p_min')):(column('err_p_max')) \
      with yerrorlines pt 7 ps 0.7 lc rgb '#1f77b4' title 'clean sine', \
  csv using (x_if('current-noise','pf1')):(worst(column('err_p_min'), column('err_p_max'))) with linespoints pt 6 ps 0.7 lc rgb '#2ca02c' title '+ 1 count noise', \
  csv using (x_if('current-harmonics','pf1')):(worst(column('err_p_min'), column('err_p_max'))) with linespoints pt 4 ps 0.7 lc rgb '#ff7f0e' title '+ 5 % 3rd, 3 % 5th'
set title 'PF 0.5 lagging (filled) and 0.8 leading (open)'
set yrange [-5:5]
plot \
  $c1_pf05 using 1:2 with lines lw 2 lc rgb '#d62728' title 'IEC 62053-21 class 1', \
  $c1_pf05 using 1:(-$2) with lines lw 2 lc rgb '#d62728' notitle, \
  $s05_pf05 using 1:2 with lines lw 2 dt 2 lc rgb '#9467bd' title 'IEC 62053-22 class 0.5S', \
  $s05_pf05 using 1:(-$2) with lines lw 2 dt 2 lc rgb '#9467bd' notitle, \
  csv using (x_if('current','pf0.5L')):(worst(column('err_p_min'), column('err_p_max'))):(column('err_p_min')):(column('err_p_max')) \
      with yerrorlines pt 7 ps 0.7 lc rgb '#1f77b4' title 'PF 0.5L clean', \
  csv using (x_if('current','pf0.8C')):(worst(column('err_p_min'), column('err_p_max'))):(column('err_p_min')):(column('err_p_max')) \
      with yerrorlines pt 6 ps 0.7 lc rgb '#17becf' title 'PF 0.8C clean', \
  csv using (x_if('current-noise','pf0.5L')):(worst(column('err_p_min'), column('err_p_max'))) with linespoints pt 7 ps 0.5 dt 2 lc rgb '#2ca02c' title 'PF 0.5L + noise', \
  csv using (x_if('current-harmonics','pf0.5L')):(worst(column('err_p_min'), column('err_p_max'))) with linespoints pt 5 ps 0.5 dt 2 lc rgb '#ff7f0e' title 'PF 0.5L + harmonics', \
  csv using (x_if('current-harmonics','pf0.8C')):(worst(column('err_p_min'), column('err_p_max'))) with linespoints pt 4 ps 0.5 dt 2 lc rgb '#8c564b' title 'PF 0.8C + harmonics'
unset multiplot

# ---- Reactive power against current --------------------------------------------------------
set output out.'/accuracy-reactive.png'
set multiplot layout 2,1 title 'Reactive-power error against current at 230 V, 50 Hz (worst of 20 intervals at 8 start phases, bars: min..max)'
set yrange [-4:4]
set ylabel 'reactive-power error, %'
set title 'sin phi 1 (PF 0, current lagging 90 deg)'
plot \
  $r2_sin1 using 1:2 with lines lw 2 lc rgb '#d62728' title 'IEC 62053-23 class 2', \
  $r2_sin1 using 1:(-$2) with lines lw 2 lc rgb '#d62728' notitle, \
  csv using (x_if('current','sin1L')):(worst(column('err_q_min'), column('err_q_max'))):(column('err_q_min')):(column('err_q_max')) \
      with yerrorlines pt 7 ps 0.7 lc rgb '#1f77b4' title 'sin phi 1 L'
set title 'sin phi 0.5 lagging and leading; PF 0.5L (sin phi 0.87) and 0.8C (sin phi 0.6) for comparison'
plot \
  $r2_sin05 using 1:2 with lines lw 2 lc rgb '#d62728' title 'IEC 62053-23 class 2', \
  $r2_sin05 using 1:(-$2) with lines lw 2 lc rgb '#d62728' notitle, \
  csv using (x_if('current','sin0.5L')):(worst(column('err_q_min'), column('err_q_max'))):(column('err_q_min')):(column('err_q_max')) \
      with yerrorlines pt 7 ps 0.7 lc rgb '#1f77b4' title 'sin phi 0.5 L', \
  csv using (x_if('current','sin0.5C')):(worst(column('err_q_min'), column('err_q_max'))):(column('err_q_min')):(column('err_q_max')) \
      with yerrorlines pt 6 ps 0.7 lc rgb '#17becf' title 'sin phi 0.5 C', \
  csv using (x_if('current','pf0.5L')):(worst(column('err_q_min'), column('err_q_max'))) with linespoints pt 5 ps 0.5 dt 2 lc rgb '#2ca02c' title 'PF 0.5L', \
  csv using (x_if('current','pf0.8C')):(worst(column('err_q_min'), column('err_q_max'))) with linespoints pt 4 ps 0.5 dt 2 lc rgb '#ff7f0e' title 'PF 0.8C'
unset multiplot
unset arrow 1
unset label 1

# ---- Against frequency -----------------------------------------------------------------------
set output out.'/accuracy-frequency.png'
set terminal pngcairo size 1000,1800 font 'DejaVu Sans,10' noenhanced
set multiplot layout 5,1 title 'Errors against mains frequency at 230 V, 5 A (worst of 20 intervals at 8 start phases, bars: min..max; below 48.8 Hz intervals end on the 4097-pair limit)'
unset logscale x
set xrange [44.5:65.5]
set xlabel 'mains frequency, Hz'
set xtics 1
set mxtics 2
set title 'Active power (the all-pass coefficient does not enter it: the same with either table)'
set yrange [-1.5:1.5]
set ylabel 'active-power error, %'
plot \
  1.0 with lines lw 2 lc rgb '#d62728' title 'class 1 (PF 1 and 0.5L/0.8C)', -1.0 with lines lw 2 lc rgb '#d62728' notitle, \
  0.5 with lines lw 2 dt 2 lc rgb '#9467bd' title 'class 0.5S, PF 1', -0.5 with lines lw 2 dt 2 lc rgb '#9467bd' notitle, \
  csv using (x_if('frequency','pf1')):(worst(column('err_p_min'), column('err_p_max'))):(column('err_p_min')):(column('err_p_max')) \
      with yerrorlines pt 7 ps 0.4 lc rgb '#1f77b4' title 'PF 1', \
  csv using (x_if('frequency','pf0.5L')):(worst(column('err_p_min'), column('err_p_max'))):(column('err_p_min')):(column('err_p_max')) \
      with yerrorlines pt 5 ps 0.4 lc rgb '#2ca02c' title 'PF 0.5L', \
  csv using (x_if('frequency','pf0.8C')):(worst(column('err_p_min'), column('err_p_max'))):(column('err_p_min')):(column('err_p_max')) \
      with yerrorlines pt 4 ps 0.4 lc rgb '#ff7f0e' title 'PF 0.8C'
set title 'Reactive power: coefficient table 45-65 Hz (points) against the former 49-51 Hz table (dashed; shaded: its range)'
set object 1 rectangle from 49, graph 0 to 51, graph 1 behind fillcolor rgb '#eeeeee' fillstyle solid noborder
set yrange [-18:32]
set ylabel 'reactive-power error, %'
plot \
  2.0 with lines lw 2 lc rgb '#d62728' title 'class 2', -2.0 with lines lw 2 lc rgb '#d62728' notitle, \
  before using (x_if('frequency','sin1L')):(worst(column('err_q_min'), column('err_q_max'))) with linespoints dt 2 pt 6 ps 0.3 lc rgb '#1f77b4' title 'sin phi 1 L, 49-51 Hz table', \
  before using (x_if('frequency','pf0.5L')):(worst(column('err_q_min'), column('err_q_max'))) with linespoints dt 2 pt 6 ps 0.3 lc rgb '#2ca02c' title 'PF 0.5L, 49-51 Hz table', \
  before using (x_if('frequency','pf0.8C')):(worst(column('err_q_min'), column('err_q_max'))) with linespoints dt 2 pt 6 ps 0.3 lc rgb '#ff7f0e' title 'PF 0.8C, 49-51 Hz table', \
  csv using (x_if('frequency','sin1L')):(worst(column('err_q_min'), column('err_q_max'))) with points pt 7 ps 0.5 lc rgb '#1f77b4' title 'sin phi 1 L', \
  csv using (x_if('frequency','pf0.5L')):(worst(column('err_q_min'), column('err_q_max'))) with points pt 5 ps 0.5 lc rgb '#2ca02c' title 'PF 0.5L', \
  csv using (x_if('frequency','pf0.8C')):(worst(column('err_q_min'), column('err_q_max'))) with points pt 4 ps 0.5 lc rgb '#ff7f0e' title 'PF 0.8C'
unset object 1
set title 'Reactive power with the 45-65 Hz table, close up (bars: min..max over the intervals)'
set yrange [-1:1]
set ytics 0.25
plot \
  0.5 with lines lw 2 dt 2 lc rgb '#9467bd' title '+-0.5 %', -0.5 with lines lw 2 dt 2 lc rgb '#9467bd' notitle, \
  csv using (x_if('frequency','sin1L')):(worst(column('err_q_min'), column('err_q_max'))):(column('err_q_min')):(column('err_q_max')) \
      with yerrorlines pt 7 ps 0.4 lc rgb '#1f77b4' title 'sin phi 1 L', \
  csv using (x_if('frequency','pf0.5L')):(worst(column('err_q_min'), column('err_q_max'))):(column('err_q_min')):(column('err_q_max')) \
      with yerrorlines pt 5 ps 0.4 lc rgb '#2ca02c' title 'PF 0.5L', \
  csv using (x_if('frequency','pf0.8C')):(worst(column('err_q_min'), column('err_q_max'))):(column('err_q_min')):(column('err_q_max')) \
      with yerrorlines pt 4 ps 0.4 lc rgb '#ff7f0e' title 'PF 0.8C'
set ytics autofreq
set title 'Power factor (x 1000): 45-65 Hz table (points, bars: min..max) against the 49-51 Hz table (dashed, down to -81 off the scale)'
set yrange [-20:10]
set ylabel 'PF error x 1000'
plot \
  2.0 with lines lw 1 dt 3 lc rgb 'gray30' title '+-0.002', -2.0 with lines lw 1 dt 3 lc rgb 'gray30' notitle, \
  before using (x_if('frequency','pf1')):(column('err_pf_mean')*1000) with lines dt 2 lc rgb '#1f77b4' notitle, \
  before using (x_if('frequency','pf0.5L')):(column('err_pf_mean')*1000) with lines dt 2 lc rgb '#2ca02c' notitle, \
  before using (x_if('frequency','pf0.8C')):(column('err_pf_mean')*1000) with lines dt 2 lc rgb '#ff7f0e' notitle, \
  csv using (x_if('frequency','pf1')):(column('err_pf_mean')*1000):(column('err_pf_min')*1000):(column('err_pf_max')*1000) \
      with yerrorlines pt 7 ps 0.4 lc rgb '#1f77b4' title 'PF 1', \
  csv using (x_if('frequency','pf0.5L')):(column('err_pf_mean')*1000):(column('err_pf_min')*1000):(column('err_pf_max')*1000) \
      with yerrorlines pt 5 ps 0.4 lc rgb '#2ca02c' title 'PF 0.5L', \
  csv using (x_if('frequency','pf0.8C')):(column('err_pf_mean')*1000):(column('err_pf_min')*1000):(column('err_pf_max')*1000) \
      with yerrorlines pt 4 ps 0.4 lc rgb '#ff7f0e' title 'PF 0.8C', \
  csv using (x_if('frequency','sin1L')):(column('err_pf_mean')*1000) with linespoints pt 6 ps 0.4 lc rgb '#17becf' title 'sin phi 1 L (exact PF 0)'
set title 'Frequency reading'
set yrange [-0.03:0.03]
set ylabel 'frequency error, Hz'
plot \
  csv using (x_if('frequency','pf1')):(column('err_f_mean')):(column('err_f_min')):(column('err_f_max')) \
      with yerrorlines pt 7 ps 0.4 lc rgb '#1f77b4' title 'PF 1', \
  csv using (x_if('frequency','pf0.5L')):(column('err_f_mean')) with points pt 5 ps 0.4 lc rgb '#2ca02c' title 'PF 0.5L'
unset multiplot

# ---- 60 Hz against 50 Hz over the current ---------------------------------------------------
set output out.'/accuracy-60hz.png'
set terminal pngcairo size 1000,1150 font 'DejaVu Sans,10' noenhanced
set multiplot layout 2,1 title 'Errors against current at 230 V, 60 Hz (points, bars: min..max) and 50 Hz (lines: means)'
set logscale x
set xtics autofreq
set mxtics default
set xrange [0.15:130]
set xlabel cur_xlabel
eval ib_arrow
set title 'Active power, PF 1, 0.5L and 0.8C'
set yrange [-3:3]
set ylabel 'active-power error, %'
plot \
  $c1_pf05 using 1:2 with lines lw 2 lc rgb '#d62728' title 'IEC 62053-21 class 1, PF 0.5L/0.8C', \
  $c1_pf05 using 1:(-$2) with lines lw 2 lc rgb '#d62728' notitle, \
  csv using (x_if('current-60Hz','pf1')):(worst(column('err_p_min'), column('err_p_max'))):(column('err_p_min')):(column('err_p_max')) \
      with yerrorbars pt 7 ps 0.6 lc rgb '#1f77b4' title 'PF 1, 60 Hz', \
  csv using (x_if('current','pf1')):(worst(column('err_p_min'), column('err_p_max'))) with lines lc rgb '#1f77b4' title 'PF 1, 50 Hz', \
  csv using (x_if('current-60Hz','pf0.5L')):(worst(column('err_p_min'), column('err_p_max'))):(column('err_p_min')):(column('err_p_max')) \
      with yerrorbars pt 5 ps 0.6 lc rgb '#2ca02c' title 'PF 0.5L, 60 Hz', \
  csv using (x_if('current','pf0.5L')):(worst(column('err_p_min'), column('err_p_max'))) with lines lc rgb '#2ca02c' title 'PF 0.5L, 50 Hz', \
  csv using (x_if('current-60Hz','pf0.8C')):(worst(column('err_p_min'), column('err_p_max'))):(column('err_p_min')):(column('err_p_max')) \
      with yerrorbars pt 4 ps 0.6 lc rgb '#ff7f0e' title 'PF 0.8C, 60 Hz', \
  csv using (x_if('current','pf0.8C')):(worst(column('err_p_min'), column('err_p_max'))) with lines lc rgb '#ff7f0e' title 'PF 0.8C, 50 Hz'
set title 'Reactive power, sin phi 1 and 0.5 L/C, PF 0.5L and 0.8C'
set yrange [-4:4]
set ylabel 'reactive-power error, %'
plot \
  $r2_sin05 using 1:2 with lines lw 2 lc rgb '#d62728' title 'IEC 62053-23 class 2, sin phi 0.5L/C', \
  $r2_sin05 using 1:(-$2) with lines lw 2 lc rgb '#d62728' notitle, \
  csv using (x_if('current-60Hz','sin1L')):(worst(column('err_q_min'), column('err_q_max'))):(column('err_q_min')):(column('err_q_max')) \
      with yerrorbars pt 7 ps 0.6 lc rgb '#1f77b4' title 'sin phi 1 L, 60 Hz', \
  csv using (x_if('current','sin1L')):(worst(column('err_q_min'), column('err_q_max'))) with lines lc rgb '#1f77b4' title 'sin phi 1 L, 50 Hz', \
  csv using (x_if('current-60Hz','sin0.5L')):(worst(column('err_q_min'), column('err_q_max'))):(column('err_q_min')):(column('err_q_max')) \
      with yerrorbars pt 5 ps 0.6 lc rgb '#2ca02c' title 'sin phi 0.5 L, 60 Hz', \
  csv using (x_if('current','sin0.5L')):(worst(column('err_q_min'), column('err_q_max'))) with lines lc rgb '#2ca02c' title 'sin phi 0.5 L, 50 Hz', \
  csv using (x_if('current-60Hz','sin0.5C')):(worst(column('err_q_min'), column('err_q_max'))):(column('err_q_min')):(column('err_q_max')) \
      with yerrorbars pt 4 ps 0.6 lc rgb '#ff7f0e' title 'sin phi 0.5 C, 60 Hz', \
  csv using (x_if('current','sin0.5C')):(worst(column('err_q_min'), column('err_q_max'))) with lines lc rgb '#ff7f0e' title 'sin phi 0.5 C, 50 Hz', \
  csv using (x_if('current-60Hz','pf0.5L')):(worst(column('err_q_min'), column('err_q_max'))) with linespoints pt 13 ps 0.5 dt 2 lc rgb '#8c564b' title 'PF 0.5L, 60 Hz', \
  csv using (x_if('current-60Hz','pf0.8C')):(worst(column('err_q_min'), column('err_q_max'))) with linespoints pt 12 ps 0.5 dt 2 lc rgb '#e377c2' title 'PF 0.8C, 60 Hz'
unset multiplot
unset arrow 1
unset label 1

# ---- RMS values ------------------------------------------------------------------------------
set output out.'/accuracy-rms.png'
set terminal pngcairo size 1000,800 font 'DejaVu Sans,10' noenhanced
set multiplot layout 2,1 title 'RMS errors (worst of 20 intervals at 8 start phases, bars: min..max)'
set xtics 10
set mxtics default
unset logscale x
set xrange [5:105]
set yrange [-0.1:0.1]
set xlabel sprintf('voltage, %% of full scale (100 %% = %.1f V rms; 230 V = %.1f %%)', fs_volts, 23000 / fs_volts)
set ylabel 'Vrms error, %'
set title 'Voltage at the rated current, PF 1'
plot csv using (x_if('voltage','pf1')):(column('err_v_mean')):(column('err_v_min')):(column('err_v_max')) \
      with yerrorlines pt 7 ps 0.7 lc rgb '#1f77b4' title 'Vrms'
set logscale x
set xtics autofreq
set xrange [0.15:130]
set yrange [-3:8]
set xlabel cur_xlabel
set ylabel 'Irms error, %'
set title 'Current at 230 V, PF 1'
eval ib_arrow
plot \
  csv using (x_if('current','pf1')):(column('err_i_mean')):(column('err_i_min')):(column('err_i_max')) \
      with yerrorlines pt 7 ps 0.7 lc rgb '#1f77b4' title 'clean sine', \
  csv using (x_if('current-noise','pf1')):(column('err_i_mean')) with linespoints pt 6 ps 0.7 lc rgb '#2ca02c' title '+ 1 count noise', \
  csv using (x_if('current-harmonics','pf1')):(column('err_i_mean')) with linespoints pt 4 ps 0.7 lc rgb '#ff7f0e' title '+ harmonics'
unset multiplot
