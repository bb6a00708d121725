l = [(i * 7919) % 200003 for i in range(200000)]
s = sorted(l)
print(len(s), s[0], s[-1])
