$c1_pf1 << EOD
current_pct_fs,limit_pct
1.33116,1.5
2.66232,1.5
2.66232,1
100,1
EOD
$c1_pf05 << EOD
current_pct_fs,limit_pct
2.66232,1.5
5.32464,1.5
5.32464,1
100,1
EOD
$s05_pf1 << EOD
current_pct_fs,limit_pct
0.266232,1
1.33116,1
1.33116,0.5
100,0.5
EOD
$s05_pf05 << EOD
current_pct_fs,limit_pct
0.532464,1
2.66232,1
2.66232,0.6
100,0.6
EOD
$r2_sin1 << EOD
current_pct_fs,limit_pct
1.33116,2.5
2.66232,2.5
2.66232,2
100,2
EOD
$r2_sin05 << EOD
current_pct_fs,limit_pct
2.66232,2.5
5.32464,2.5
5.32464,2
100,2
EOD
rated_pct_fs = 26.6232
fs_amps = 18.7806
fs_volts = 253.086
