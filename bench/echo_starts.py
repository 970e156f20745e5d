"""Call starts, through build/bench/echo_bench: what the canceller does in the
far side's first second. Run after scripts/setup --with-test-servers:

  python3 bench/echo_starts.py

Headphones: the far side (five flite sentences after 0.5 s of quiet) and the
user (five LibriVox sentences, no echo at all) starting 0.2 s before to 0.6 s
after it, every 50 ms. Prints how often an echo is found that is not there
(the hold and the canceller then take the user's speech) and how much of the
user's speech is silenced. SAME=1 takes the far side from the LibriVox
sentences too: one reader, the hardest case. ECHO_BENCH=PATH runs another
build of it.

Speakers: each far sentence's echo alone, in the bench's rooms. Prints the
delay found and the echo-return-loss enhancement over the far side's first
second as the microphone hears it (its echo's), when the search has not
found the echo yet.
"""
import array
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from echo import FAR, LIBRIVOX, USER, mix, sox  # noqa: E402

ECHO_BENCH = os.environ.get("ECHO_BENCH", "build/bench/echo_bench")
ROOMS = [(-3, 20, False), (-3, 60, True), (-6, 150, True), (-10, 60, False), (-6, 300, True),
         (-3, 500, False), (-6, 20, True)]


def samples(path):  # 16-bit, whatever the file holds (echo_bench writes float)
    raw = subprocess.run(["sox", "-D", path, "-t", "raw", "-e", "signed", "-b", "16", "-"],
                         capture_output=True, check=True).stdout
    return array.array("h", raw)


def frames(x):  # energy of each 10 ms
    return [sum(v * v for v in x[i:i + 160]) / 160 / 32768 ** 2 for i in range(0, len(x) - 159, 160)]


def cancel(work, mic, ref, *stretches):
    out = subprocess.run([ECHO_BENCH, mic, ref, f"{work}/out.wav", *stretches],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    found = int(out[0].split("delay found ")[1].split()[0])
    return found, [float(l.split()[2]) for l in out[1:]]


def main():
    work = tempfile.mkdtemp(prefix="zorva-starts-")
    users, fars = [], []
    for i, key in enumerate(USER):
        sox(f"{LIBRIVOX}/sense_and_sensibility_01_austen_64kb-{key}.wav", "-r", 16000, "-c", 1,
            "-b", 16, f"{work}/u{i}.wav", "norm", -6)
        users.append(f"{work}/u{i}.wav")
    for i, (voice, text) in enumerate(FAR[:5]):
        subprocess.run(["flite", "-voice", voice, "-t", text, "-o", f"{work}/t.wav"], check=True)
        sox(f"{work}/t.wav", "-r", 16000, "-b", 16, f"{work}/f{i}.wav", "norm", -6)
    for i, path in enumerate(users if os.environ.get("SAME") else
                             [f"{work}/f{i}.wav" for i in range(5)]):
        sox(path, f"{work}/far{i}.wav", "pad", 0.5, 3)
        fars.append(f"{work}/far{i}.wav")

    runs = finds = held = lost = active = 0
    for a, far in enumerate(fars):
        length = float(subprocess.run(["soxi", "-D", far], capture_output=True, text=True).stdout)
        sox("-R", "-n", "-r", 16000, "-c", 1, "-b", 16, f"{work}/floor.wav", "synth", length,
            "whitenoise", "gain", -60)
        for b, user in enumerate(users):
            if os.environ.get("SAME") and a == b:
                continue
            for step in range(-4, 13):
                sox(user, f"{work}/alone.wav", "pad", f"{0.5 + step * 0.05:.2f}", 3, "trim", 0, length)
                mix(f"{work}/alone.wav", f"{work}/floor.wav", f"{work}/mic.wav")
                found, _ = cancel(work, f"{work}/mic.wav", far)
                said, out = frames(samples(f"{work}/alone.wav")), frames(samples(f"{work}/out.wav"))
                gone = sum(1 for s, o in zip(said, out) if s > 1e-5 and o < 0.01 * s)
                runs += 1
                finds += found >= 0
                held += gone > 0
                lost += gone
                active += sum(1 for s in said if s > 1e-5)
    print(f"headphones: {runs} starts; echo found in {finds}; user's speech silenced in {held}, "
          f"{lost} of {active} spoken 10 ms frames ({100 * lost / active:.1f}%)")

    for gain, delay, reverb in ROOMS:
        erle, delays = [], set()
        for far in fars:
            length = float(subprocess.run(["soxi", "-D", far], capture_output=True, text=True).stdout)
            sox("-R", "-n", "-r", 16000, "-c", 1, "-b", 16, f"{work}/floor.wav", "synth", length,
                "whitenoise", "gain", -55)
            fx = (["reverb", 40, 50, 30] if reverb else []) + ["gain", gain]
            sox(far, f"{work}/echo.wav", *fx, "pad", delay / 1000, 0, "trim", 0, length)
            mix(f"{work}/echo.wav", f"{work}/floor.wav", f"{work}/mic.wav")
            # The echo's first second.
            found, erles = cancel(work, f"{work}/mic.wav", far,
                                  f"{0.5 + delay / 1000:.2f}-{1.5 + delay / 1000:.2f}")
            delays.add(found)
            erle += erles
        erle.sort()
        print(f"speakers {gain} dB {delay} ms {'reverb' if reverb else 'dry'}: found "
              f"{sorted(delays)} ms; ERLE over its echo's first second "
              f"{erle[0]:.1f} to {erle[-1]:.1f} dB, median {erle[len(erle) // 2]:.1f}")
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    os.chdir(os.path.join(os.path.dirname(__file__), ".."))
    main()
