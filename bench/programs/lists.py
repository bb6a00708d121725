l = [(i * 7919) % 2000003 for i in range(2000000)]
s = sorted(l)
print(len(s), s[0], s[-1])
