# Prints the figures of bench/vm_bench.sh from the lines the VM wrote:
#   count PHASE METHOD PAGES_PROGRAMMED PAGES_READ BLOCKS_ERASED
#   round PHASE N METHOD SECONDS USER_CPU SYS_CPU STATUS      (N 0: the counted round)
#   replay PHASE KIND COMMANDS SECONDS USER_CPU SYS_CPU
# Variables: prog_us, erase_ms, access_us, cycle_ns, page, bank_blocks.

function median(list,    n, v, i, j, t) {
  n = split(list, v, " ")
  if (n == 0) return 0
  for (i = 2; i <= n; i++)
    for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
  return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
# Flash time the NAND timing alone accounts for: a program is the page's
# bytes over the bus and tPROG, a read tR and the page's bytes back, an
# erase tBERS (spare-area bytes left out).
function limit(m) {
  return prog[m] * (prog_us * 1e-6 + page * cycle_ns * 1e-9) + rd[m] * (access_us * 1e-6 + page * cycle_ns * 1e-9) + er[m] * erase_ms * 1e-3
}

$1 == "count" && $2 == "timed" { prog[$3] = $4; rd[$3] = $5; er[$3] = $6 }
$1 == "count" && $2 == "untimed" { uprog[$3] = $4; urd[$3] = $5; uer[$3] = $6 }
$1 == "round" && $3 > 0 {
  k = $2 SUBSEP $4
  secs[k] = secs[k] " " $5; usr[k] = usr[k] " " $6; sys[k] = sys[k] " " $7
  per[$2 SUBSEP $3 SUBSEP $4] = sprintf("%7.2f (%5.2f user %5.2f sys)%s", $5, $6, $7, $8 == 0 ? "" : " FAILED " $8)
  if ($3 > rounds) rounds = $3
}
$1 == "round" && $3 == 0 { counted[$2 SUBSEP $4] = $5 }
$1 == "replay" { rn[$2 SUBSEP $3] = $4; rs[$2 SUBSEP $3] = $5; ru[$2 SUBSEP $3] = $6; ry[$2 SUBSEP $3] = $7 }

END {
  printf "NAND timing: page program %d us, block erase %d ms, page read %d us, %d ns a byte, %d-byte pages\n\n", \
    prog_us, erase_ms, access_us, cycle_ns, page
  printf "flash operations (counted round)   programmed     read   erased   flash time by the delays\n"
  for (m = 1; m <= 2; m++) {
    name = m == 1 ? "update" : "plain"
    printf "  %-30s %12d %8d %8d   %7.3f s\n", name == "update" ? "update -u" : "plain tools", prog[name], rd[name], er[name], limit(name)
    if (uprog[name] != prog[name] || urd[name] != rd[name] || uer[name] != er[name])
      printf "  %-30s %12d %8d %8d   (without timing)\n", "", uprog[name], urd[name], uer[name]
  }
  for (ph = 1; ph <= 2; ph++) {
    p = ph == 1 ? "timed" : "untimed"
    printf "\nrounds %s NAND timing, seconds    update -u                          plain tools\n", p == "timed" ? "with" : "without"
    for (r = 1; r <= rounds; r++) printf "  round %d   %s   %s\n", r, per[p, r, "update"], per[p, r, "plain"]
    mu[p] = median(secs[p, "update"]); mp[p] = median(secs[p, "plain"])
    printf "  median    %7.2f (%5.2f user %5.2f sys)   %7.2f (%5.2f user %5.2f sys)\n", mu[p], median(usr[p, "update"]), \
      median(sys[p, "update"]), mp[p], median(usr[p, "plain"]), median(sys[p, "plain"])
    printf "  counted   %7.2f                           %7.2f   (probes on; not in the medians)\n", counted[p, "update"], counted[p, "plain"]
    printf "  update / plain tools: %.2f (goal <= 1.00)\n", mu[p] / mp[p]
  }
  lu = limit("update"); lp = limit("plain")
  printf "\nphysical limit (flash time by the delays): update %.3f s, plain tools %.3f s\n", lu, lp
  printf "  update median / its limit:      %.2f (goal <= 1.10)\n", mu["timed"] / lu
  printf "  plain median / its limit:       %.2f\n", mp["timed"] / lp
  printf "  timed minus untimed median:     update %.2f s, plain %.2f s (what the delays cost in the VM)\n", \
    mu["timed"] - mu["untimed"], mp["timed"] - mp["untimed"]

  over = mu["timed"] - lu
  slow = mu["timed"] - mu["untimed"] - lu
  cu = median(usr["untimed", "update"]); cs = median(sys["untimed", "update"])
  printf "\nwhere the update's %.2f s over its limit go (medians)\n", over
  printf "  the delays beyond their nominal time:     %6.2f s (timed minus untimed median minus the limit: busy-waits under emulation)\n", slow
  printf "  the update's work without NAND timing:    %6.2f s (%.2f user, %.2f sys: the tool and its commands, the kernel's MTD, ECC and nandsim)\n", \
    mu["untimed"], cu, cs
  for (ph = 1; ph <= 2; ph++) {
    p = ph == 1 ? "timed" : "untimed"
    printf "  its shell commands alone, %-8s flash_erase x%d %6.2f s (%.2f user, %.2f sys); the other %d %6.2f s (%.2f user, %.2f sys)\n", \
      p ":", rn[p, "flash_erase"], rs[p, "flash_erase"], ru[p, "flash_erase"], ry[p, "flash_erase"], \
      rn[p, "other"], rs[p, "other"], ru[p, "other"], ry[p, "other"]
  }
  printf "  shell commands other than flash_erase:    %6.2f s = %.1f%% of the update (timed)\n", rs["timed", "other"], \
    100 * rs["timed", "other"] / mu["timed"]
  printf "  flash_erase over its %d erases' delays:   %6.2f s (timed)\n", bank_blocks, rs["timed", "flash_erase"] - bank_blocks * erase_ms * 1e-3
  printf "  without timing, less all shell commands: %6.2f s (%.2f user, %.2f sys: the tool's own reads, writes and checks)\n", \
    mu["untimed"] - rs["untimed", "flash_erase"] - rs["untimed", "other"], \
    cu - ru["untimed", "flash_erase"] - ru["untimed", "other"], cs - ry["untimed", "flash_erase"] - ry["untimed", "other"]
}
