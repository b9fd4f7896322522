# What the figure scripts share, sourced by each: reading a program's
# "key value" lines, ratios, goals and medians.
value() { awk -v k="$1" '$1 == k {print $2}' "$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "inf"}'; }
verdict() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN {print (v >= lo && v <= hi) ? "met" : "MISSED"}'; }
# CPU time on this virtual machine varies by a factor of two or more between
# identical runs; the median of a few runs, with the range, tells more than one.
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
